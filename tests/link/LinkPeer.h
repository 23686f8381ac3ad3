#pragma once
// The board's side of the link for tests and benchmarks, written from the
// frame format alone (not from the code under test): its own CRC, TEA,
// escape coding and frame checks, on the master side of a real
// pseudo-terminal whose slave side the code under test opens.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace linkpeer {

typedef std::vector<uint8_t> Bytes;

// The link's key, from the same build setting as the program.
extern const uint32_t KEY[4];

// Bitwise reflected CRC-32, polynomial 0xEDB88320, initial 0, no final XOR
// (initial and final are parameters so the common CRC-32 can be checked).
uint32_t crc32(const Bytes& data, uint32_t initial = 0, uint32_t finalXor = 0);

// One TEA block, words as given.
void teaEncipher(uint32_t v[2], const uint32_t key[4]);
void teaDecipher(uint32_t v[2], const uint32_t key[4]);

// The plain frame (header, data, padding) with its CRC, not enciphered.
Bytes plainFrame(const Bytes& data);
// Enciphers / deciphers a frame in 8-byte little-endian blocks.
Bytes encipher(Bytes frame, const uint32_t key[4] = KEY);
Bytes decipher(Bytes frame, const uint32_t key[4] = KEY);
// 0x0D -> 0x40 0xCD, 0x40 -> 0x40 0x00; no end mark.
Bytes escape(const Bytes& frame);
// What goes on the line for data: enciphered, escaped, end mark.
Bytes lineFrame(const Bytes& data);

// Splits received line bytes at end marks and keeps the data of every
// valid frame; broken frames are dropped.
class FrameReader {
public:
    // Returns the data of the frames completed by these bytes.
    std::vector<Bytes> feed(const Bytes& bytes);
    int rejected = 0;   // frames dropped as broken

private:
    Bytes pending;
};

// A pseudo-terminal pair; the slave side is for the code under test.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master = -1;
    std::string slavePath;

    // Writes all bytes to the master side.
    void write(const Bytes& bytes);
    // Reads what the slave side sent within timeoutMs.
    Bytes readFor(int timeoutMs);
    // Reads until count bytes came or timeoutMs passed.
    Bytes readAtLeast(size_t count, int timeoutMs);
};

// Plays the board on a Pty in a thread: every valid request frame is
// handed to answer(); a non-empty result is sent back at once.
class BoardPeer {
public:
    typedef std::function<Bytes(const Bytes& request)> Answer;
    BoardPeer(Pty& pty, Answer answer);
    ~BoardPeer();

    std::atomic<int> requests{0};

private:
    void run();

    Pty& pty;
    Answer answer;
    int stopPipe[2];
    std::thread worker;
};

}  // namespace linkpeer
