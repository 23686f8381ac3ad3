/*
 * Implements XTEA on 8-byte blocks and loads window templates with it. decrypt_file checks the
 * file, reads it whole, deciphers it in place with templateKey, then strips the zero padding and
 * terminates the text. transformBlocks applies either block function across a buffer, reading and
 * writing each word little-endian so the result does not depend on the host's byte order.
 */
#include "GUI/tea.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#ifndef Z7_TEMPLATE_KEY
#error "Z7_TEMPLATE_KEY must be defined by the build (four 32-bit words)"
#endif

// Filled from the build-time macro; the #error above stops a build that does not define it.
const uint32_t templateKey[4] = {Z7_TEMPLATE_KEY};

namespace {

constexpr uint32_t kDelta = 0x9E3779B9;
constexpr int kCycles = 32;
// kDelta * kCycles modulo 2^32: the sum the decipher starts from.
constexpr uint32_t kDecipherSum = static_cast<uint32_t>(kDelta * static_cast<uint64_t>(kCycles));

uint32_t loadLittleEndian(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void storeLittleEndian(uint32_t v, uint8_t* p) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

using BlockCipher = void (*)(const uint32_t*, uint32_t*, const uint32_t*);

void transformBlocks(BlockCipher cipher, uint8_t* data, std::size_t length, const uint32_t key[4]) {
    // Only whole blocks are transformed: length 20 transforms bytes 0 to 15 and leaves 16 to 19 as
    // they are.
    for (std::size_t offset = 0; offset + kTeaBlockSize <= length; offset += kTeaBlockSize) {
        uint32_t block[2] = {loadLittleEndian(data + offset), loadLittleEndian(data + offset + 4)};
        // Passing one array as both in and out works because encipher and decipher copy in[] to
        // locals before writing out[].
        cipher(block, block, key);
        storeLittleEndian(block[0], data + offset);
        storeLittleEndian(block[1], data + offset + 4);
    }
}

[[noreturn]] void refuse(const std::string& path, const std::string& reason) {
    Z7_THROW(CTemplateException, path + ": " + reason);
}

// Closes the descriptor on every path out of decrypt_file.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// Reads exactly size bytes; false on a read error or a file that shrank.
bool readAll(int fd, char* buf, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, buf + done, size - done);
        // A read interrupted by a signal is retried; 0 bytes before size means the file ended
        // early.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

void encipher(const uint32_t in[2], uint32_t out[2], const uint32_t key[4]) {
    uint32_t y = in[0], z = in[1], sum = 0;
    for (int i = 0; i < kCycles; ++i) {
        y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
        sum += kDelta;
        z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
    }
    out[0] = y;
    out[1] = z;
}

void decipher(const uint32_t in[2], uint32_t out[2], const uint32_t key[4]) {
    uint32_t y = in[0], z = in[1], sum = kDecipherSum;
    for (int i = 0; i < kCycles; ++i) {
        // Undoes encipher's steps in reverse order, starting from the final sum and stepping it
        // back, so decipher(encipher(b)) gives b.
        z -= (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
        sum -= kDelta;
        y -= (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
    }
    out[0] = y;
    out[1] = z;
}

void encipher_blocks(uint8_t* data, std::size_t length, const uint32_t key[4]) {
    transformBlocks(encipher, data, length, key);
}

void decipher_blocks(uint8_t* data, std::size_t length, const uint32_t key[4]) {
    transformBlocks(decipher, data, length, key);
}

void decrypt_file(const std::string& path, std::unique_ptr<char[]>* data, int* length) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) refuse(path, std::string("cannot open: ") + std::strerror(errno));
    FdCloser closer{fd};

    struct stat st;
    if (::fstat(fd, &st) != 0) refuse(path, std::string("cannot stat: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) refuse(path, "not a regular file");
    // Keeps the size within int, the type the length is returned as.
    if (st.st_size >= INT_MAX) refuse(path, "too large for a window template");
    const std::size_t size = std::size_t(st.st_size);
    if (size % kTeaBlockSize != 0)
        refuse(path, "length " + std::to_string(size) + " is not a multiple of " + std::to_string(kTeaBlockSize));

    // One byte more than the file, so the text can be zero-terminated even when no padding byte is
    // present.
    std::unique_ptr<char[]> buf(new char[size + 1]);
    if (!readAll(fd, buf.get(), size)) refuse(path, "cannot read the whole file");

    decipher_blocks(reinterpret_cast<uint8_t*>(buf.get()), size, templateKey);

    int textLength = int(size);
    while (textLength > 0 && buf[textLength - 1] == '\0') --textLength;
    // Example: 24 bytes whose last 5 decipher to zero give textLength 19 and a terminator at index
    // 19.
    buf[textLength] = '\0';

    *data = std::move(buf);
    *length = textLength;
}
