/*
 * Implements the board's end of the framed link for tests. Outgoing data goes through plainFrame,
 * which builds a 64-byte header with the data length in byte 0 and a CRC-32 in bytes 1 to 4, then
 * the data, zero-padded to whole 8-byte blocks. It is then TEA-enciphered in little-endian blocks,
 * escaped, and closed with an end mark, and FrameReader runs the same steps backwards on received
 * bytes. Pty owns a raw, non-blocking master of a pseudo-terminal, and BoardPeer's thread polls it
 * and a stop pipe, handing each valid request to the callback.
 */
#include "LinkPeer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace linkpeer {

const uint32_t KEY[4] = {Z7_LINK_TEA_KEY_WORDS};

namespace {
const size_t HEADER = 64;
const size_t BLOCK = 8;
const uint8_t END = 0x0D;
const uint8_t ESC = 0x40;

// Assembles four bytes least significant first; the cast on the top byte keeps that shift from
// overflowing a signed int.
uint32_t le32(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }
void putLe32(uint8_t* b, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[i] = uint8_t(v >> (8 * i));
}

// A tail shorter than a block is left as it is; frames from plainFrame never have one.
Bytes crypt(Bytes frame, const uint32_t key[4], bool encipherIt) {
    for (size_t off = 0; off + BLOCK <= frame.size(); off += BLOCK) {
        uint32_t v[2] = {le32(&frame[off]), le32(&frame[off + 4])};
        encipherIt ? teaEncipher(v, key) : teaDecipher(v, key);
        putLe32(&frame[off], v[0]);
        putLe32(&frame[off + 4], v[1]);
    }
    return frame;
}

// Unescapes one frame's line bytes (without end mark); false if broken.
bool unescape(const Bytes& line, Bytes& out) {
    out.clear();
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] != ESC) {
            out.push_back(line[i]);
            continue;
        }
        // An escape byte at the very end has nothing to pair with, so the frame is broken.
        if (++i == line.size())
            return false;
        // Only the two pairs escape() produces are accepted; any other byte after the escape
        // breaks the frame.
        if (line[i] == 0xCD)
            out.push_back(END);
        else if (line[i] == 0x00)
            out.push_back(ESC);
        else
            return false;
    }
    return true;
}

// Checks a deciphered frame; the data when valid.
bool checkFrame(Bytes frame, Bytes& data) {
    // A frame is at least the 64-byte header and at most 128 bytes, the header plus 64 data bytes,
    // in whole blocks.
    if (frame.size() < HEADER || frame.size() > 128 || frame.size() % BLOCK != 0)
        return false;
    // This uses decipher's default key, KEY.
    frame = decipher(frame);
    const size_t n = frame[0];
    // The length byte must fit the size: 3 data bytes give (3 + 64 + 7) / 8 * 8 = 72, so a 72-byte
    // frame claiming 10 bytes is refused, as is a length of 0.
    if (n < 1 || n > 64 || (n + HEADER + 7) / 8 * 8 != frame.size())
        return false;
    const uint32_t sent = le32(&frame[1]);
    // The CRC was computed with its own field zero, so the field is zeroed again before
    // recomputing.
    putLe32(&frame[1], 0);
    if (crc32(frame) != sent)
        return false;
    data.assign(frame.begin() + HEADER, frame.begin() + HEADER + n);
    return true;
}
}  // namespace

namespace {
// The bitwise definition, one byte at a time.
uint32_t crcStep(uint32_t crc) {
    for (int bit = 0; bit < 8; bit++)
        crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
    return crc;
}

struct CrcTable {
    uint32_t t[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; i++)
            t[i] = crcStep(i);
    }
};
// Built once at static initialisation; entry i is crcStep(i), which lets crc32 handle a whole byte
// per lookup.
const CrcTable crcTable;   // so the peer answers as fast as a board would
}  // namespace

uint32_t crc32(const Bytes& data, uint32_t initial, uint32_t finalXor) {
    uint32_t crc = initial;
    for (uint8_t b : data)
        crc = crcTable.t[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ finalXor;
}

void teaEncipher(uint32_t v[2], const uint32_t k[4]) {
    uint32_t y = v[0], z = v[1], sum = 0;
    for (int i = 0; i < 32; i++) {
        // sum grows by the same constant each round; teaDecipher starts from 32 times it and walks
        // back down.
        sum += 0x9E3779B9u;
        y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    }
    v[0] = y;
    v[1] = z;
}

void teaDecipher(uint32_t v[2], const uint32_t k[4]) {
    // Starts at the sum the 32 enciphering rounds end with and undoes the rounds in reverse, z
    // before y.
    uint32_t y = v[0], z = v[1], sum = 0x9E3779B9u * 32;
    for (int i = 0; i < 32; i++) {
        z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
        y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        sum -= 0x9E3779B9u;
    }
    v[0] = y;
    v[1] = z;
}

Bytes plainFrame(const Bytes& data) {
    // Room for the header and data rounded up to whole blocks, zero-filled, so the CRC field is
    // still zero when crc32 runs below.
    Bytes frame((data.size() + HEADER + 7) / 8 * 8, 0);
    // The reader accepts only lengths 1 to 64 here.
    frame[0] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), frame.begin() + HEADER);
    putLe32(&frame[1], crc32(frame));
    return frame;
}

Bytes encipher(Bytes frame, const uint32_t key[4]) { return crypt(std::move(frame), key, true); }
Bytes decipher(Bytes frame, const uint32_t key[4]) { return crypt(std::move(frame), key, false); }

Bytes escape(const Bytes& frame) {
    Bytes line;
    for (uint8_t b : frame) {
        if (b == END) {
            line.push_back(ESC);
            line.push_back(0xCD);
        } else if (b == ESC) {
            line.push_back(ESC);
            line.push_back(0x00);
        } else {
            line.push_back(b);
        }
    }
    return line;
}

Bytes lineFrame(const Bytes& data) {
    // Escaping comes after enciphering because the ciphertext can itself contain the end mark or
    // escape byte.
    Bytes line = escape(encipher(plainFrame(data)));
    line.push_back(END);
    return line;
}

std::vector<Bytes> FrameReader::feed(const Bytes& bytes) {
    std::vector<Bytes> frames;
    for (uint8_t b : bytes) {
        if (b != END) {
            // pending lasts across calls, so a frame split over several reads is put back
            // together.
            pending.push_back(b);
            continue;
        }
        Bytes frame, data;
        // A lone end mark, as a connect sends, leaves pending empty; it unescapes but fails the
        // size check and counts as rejected.
        if (unescape(pending, frame) && checkFrame(frame, data))
            frames.push_back(data);
        else
            rejected++;
        pending.clear();
    }
    return frames;
}

Pty::Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0)
        throw std::runtime_error("no pseudo-terminal name");
    slavePath = name;
    // Raw from the start, so nothing the code under test sends before it
    // sets the line up is translated.
    termios tio;
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
    // Non-blocking so write and readAtLeast wait in poll with a time limit instead of blocking in
    // read or write.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
    if (master >= 0)
        close(master);
}

void Pty::write(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            throw std::runtime_error("pty write failed");
        } else {
            // On EAGAIN, EINTR or a zero-byte write it waits up to 100 ms for room and then tries
            // again.
            pollfd p = {master, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

// SIZE_MAX bytes never arrive, so this reads until the time runs out.
Bytes Pty::readFor(int timeoutMs) { return readAtLeast(SIZE_MAX, timeoutMs); }

Bytes Pty::readAtLeast(size_t count, int timeoutMs) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count) {
        // The remaining time is recomputed each turn, so many short reads still end at the one
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        uint8_t buf[512];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
        else
            usleep(1000);   // slave not open (yet) or closed
    }
    return got;
}

BoardPeer::BoardPeer(Pty& p, Answer a) : pty(p), answer(std::move(a)) {
    if (pipe(stopPipe) != 0)
        throw std::runtime_error("pipe");
    // The thread starts last, once stopPipe and answer are set up.
    worker = std::thread(&BoardPeer::run, this);
}

BoardPeer::~BoardPeer() {
    // The byte wakes run's poll through the stop pipe; the join has to come before the pipe is
    // closed.
    const char stop = 1;
    (void)!::write(stopPipe[1], &stop, 1);
    worker.join();
    close(stopPipe[0]);
    close(stopPipe[1]);
}

void BoardPeer::run() {
    FrameReader reader;
    for (;;) {
        pollfd p[2] = {{pty.master, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        // A stop request wins over input waiting at the same time.
        if (p[1].revents)
            return;
        if (p[0].revents & (POLLHUP | POLLERR)) {
            // The slave side is not open: nothing to answer yet.
            usleep(1000);
            continue;
        }
        uint8_t buf[512];
        const ssize_t n = ::read(pty.master, buf, sizeof buf);
        if (n <= 0)
            continue;
        for (const Bytes& request : reader.feed(Bytes(buf, buf + n))) {
            // Counted before answer runs, so a request counts even when its reply is empty.
            requests++;
            const Bytes reply = answer(request);
            // An empty reply sends nothing, which lets a test play a silent board.
            if (!reply.empty())
                pty.write(lineFrame(reply));
        }
    }
}

}  // namespace linkpeer
