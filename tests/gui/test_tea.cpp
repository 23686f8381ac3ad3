// XTEA against published vectors, and reading window templates: padding,
// byte order and the files that must be refused before deciphering.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "GUI/tea.h"

using namespace z7test;

namespace {

// One test vector: a 128-bit key as four words and one 64-bit block, plain and enciphered, each as
// two 32-bit words.
struct Vector {
    const char* source;
    uint32_t key[4];
    uint32_t plain[2];
    uint32_t cipher[2];
};

// Published XTEA (32 cycles) vectors, words as 32-bit numbers.
const Vector kVectors[] = {
    {"TeaCrypt (L. J. Drews) #1: zero key, zero block", {0, 0, 0, 0}, {0, 0}, {0xDEE9D4D8, 0xF7131ED9}},
    {"TeaCrypt #2: zero key", {0, 0, 0, 0}, {0x01020304, 0x05060708}, {0x065C1B89, 0x75C6A816}},
    {"TeaCrypt #3: zero block",
     {0x01234567, 0x12345678, 0x23456789, 0x3456789A},
     {0, 0},
     {0x1FF9A026, 0x1AC64264}},
    {"TeaCrypt #4",
     {0x01234567, 0x12345678, 0x23456789, 0x3456789A},
     {0x01020304, 0x05060708},
     {0x8C67155B, 0x2EF91EAD}},
    {"Klockstone TEA vectors, N=32",
     {0x27F917B1, 0xC1DA8993, 0x60E2ACAA, 0xA6EB923D},
     {0xAF20A390, 0x547571AA},
     {0xD26428AF, 0x0A202283}},
};

TEST(Xtea, PublishedVectorsBothWays) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.source);
        uint32_t out[2];
        encipher(v.plain, out, v.key);
        EXPECT_EQ(out[0], v.cipher[0]);
        EXPECT_EQ(out[1], v.cipher[1]);
        // out is reused; deciphering the expected cipher must give back the plain words.
        decipher(v.cipher, out, v.key);
        EXPECT_EQ(out[0], v.plain[0]);
        EXPECT_EQ(out[1], v.plain[1]);
    }
}

TEST(Xtea, DeciphersInPlace) {
    const Vector& v = kVectors[3];
    uint32_t block[2] = {v.cipher[0], v.cipher[1]};
    // The same array is input and output, so decipher must read both words before writing either.
    decipher(block, block, v.key);
    EXPECT_EQ(block[0], v.plain[0]);
    EXPECT_EQ(block[1], v.plain[1]);
}

void putLittleEndian(uint32_t w, std::vector<uint8_t>& out) {
    // Lowest byte first: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
}

// A template block is two little-endian words: bytes 0-3 the first.
TEST(Xtea, BlocksAreLittleEndianWords) {
    std::vector<uint8_t> data, expected;
    // Two identical blocks, so a routine that stops after the first 8 bytes leaves the second one
    // wrong.
    for (const Vector& v : {kVectors[3], kVectors[3]}) {
        putLittleEndian(v.cipher[0], data);
        putLittleEndian(v.cipher[1], data);
        putLittleEndian(v.plain[0], expected);
        putLittleEndian(v.plain[1], expected);
    }
    decipher_blocks(data.data(), data.size(), kVectors[3].key);
    EXPECT_EQ(data, expected);
    // Enciphering and then deciphering again must return the same plain bytes.
    encipher_blocks(data.data(), data.size(), kVectors[3].key);
    decipher_blocks(data.data(), data.size(), kVectors[3].key);
    EXPECT_EQ(data, expected);
}

class TemplateFile : public ::testing::Test {
protected:
    void SetUp() override { dir = makeTempDir("z7tea"); }
    void TearDown() override { removeTree(dir); }

    // Writes text as a template: zero padding to 8 bytes, then enciphered.
    std::string writeTemplate(const std::string& name, const std::string& text) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        // Rounds up to whole blocks of kTeaBlockSize: with blocks of 8, a 9-byte text becomes 16
        // bytes with 7 zeros, and an 8-byte text stays 8.
        bytes.resize((bytes.size() + kTeaBlockSize - 1) / kTeaBlockSize * kTeaBlockSize, 0);
        // Enciphered with templateKey, so these tests pass only while decrypt_file deciphers with
        // that same key.
        encipher_blocks(bytes.data(), bytes.size(), templateKey);
        return writeRaw(name, std::string(bytes.begin(), bytes.end()));
    }

    std::string writeRaw(const std::string& name, const std::string& bytes) {
        std::string path = dir + "/" + name;
        writeFile(path, bytes);
        return path;
    }

    std::string dir;
};

TEST_F(TemplateFile, PaddingIsStrippedAndTextKept) {
    // Lengths around the block size: 8 and 16 need no padding (their last
    // byte must survive), the others are padded with 1 to 7 zero bytes.
    const std::string alphabet = "<xml>абв-0123456789ABCDEFGHIJ";
    // substr counts bytes, and the Cyrillic letters take two bytes each, so some lengths end
    // inside a letter; the text is compared byte for byte.
    for (std::size_t length = 1; length <= 17; ++length) {
        std::string text = alphabet.substr(0, length);
        SCOPED_TRACE("text length " + std::to_string(length));
        std::string path = writeTemplate("t.gte", text);
        std::unique_ptr<char[]> data;
        int got = -1;
        decrypt_file(path, &data, &got);
        ASSERT_EQ(got, int(length));
        EXPECT_EQ(std::string(data.get(), std::size_t(got)), text);
        // The buffer holds one byte past the text, set to zero, so data can be used as a C string.
        EXPECT_EQ(data[got], '\0');
    }
}

TEST_F(TemplateFile, EmptyFileIsAnEmptyText) {
    std::string path = writeRaw("empty.gte", "");
    std::unique_ptr<char[]> data;
    int length = -1;
    decrypt_file(path, &data, &length);
    // Zero bytes is a whole number of blocks, so the empty file is accepted, and the buffer still
    // holds the terminator.
    EXPECT_EQ(length, 0);
    EXPECT_EQ(data[0], '\0');
}

// Each refusal must be a CTemplateException whose message names both the path and the reason.
TEST_F(TemplateFile, UnusableFilesAreRefusedNamingTheFile) {
    struct Case {
        const char* why;
        std::string path;
        const char* reason;
    } cases[] = {
        {"missing", dir + "/missing.gte", "cannot open"},
        {"7 bytes: a block cut short", writeRaw("short.gte", std::string(7, 'x')), "not a multiple of 8"},
        {"9 bytes: one byte past a block", writeRaw("long.gte", std::string(9, 'x')), "not a multiple of 8"},
        {"a directory", dir, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::unique_ptr<char[]> data;
        int length = -1;
        try {
            decrypt_file(c.path, &data, &length);
            // Reached only when decrypt_file returned instead of throwing.
            ADD_FAILURE() << "accepted";
        } catch (CTemplateException& e) {
            EXPECT_NE(e.message.find(c.path), std::string::npos) << e.message;
            EXPECT_NE(e.message.find(c.reason), std::string::npos) << e.message;
        }
        // A refused file leaves both outputs as they were: no buffer, and the length still -1.
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, -1);
    }
}

TEST_F(TemplateFile, UnreadableFileIsRefused) {
    if (::geteuid() == 0) {
        // Root reads anything; drop to nobody in a child to see the refusal.
        std::string path = writeTemplate("secret.gte", "<x/>");
        // Mode 0 takes away every read permission, so only a user that ignores permission bits
        // could open it.
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        ChildResult r = runInChild([&] {
            // Distinct status codes tell the outcomes apart: 3 the user change failed, 2 refused
            // without the path in the message, 1 accepted, 0 refused naming the file.
            if (::setuid(65534) != 0) return 3;
            std::unique_ptr<char[]> data;
            int length = -1;
            try {
                decrypt_file(path, &data, &length);
            } catch (CTemplateException& e) {
                return e.message.find(path) != std::string::npos ? 0 : 2;
            }
            return 1;
        });
        // The child must end through exit rather than a signal, and with status 0.
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
    } else {
        std::string path = writeTemplate("secret.gte", "<x/>");
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        std::unique_ptr<char[]> data;
        int length = -1;
        // Run without root, the mode alone makes the open fail.
        EXPECT_THROW(decrypt_file(path, &data, &length), CTemplateException);
    }
}

}  // namespace
