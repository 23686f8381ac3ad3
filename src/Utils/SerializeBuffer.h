#pragma once
// CBuffer: the bounded byte buffer every packet writes its fields into and
// reads them from.  Every operation checks that position + size fits the
// capacity first and throws SerializeBufferException otherwise, so nothing
// is written or read past the end.  Multi-byte values are little-endian.
//
// Ownership: the buffer owns its storage; it is not copyable (a packet
// holds exactly one).

#include <cstdint>

#include "Core/Exception.h"

Z7_DECLARE_EXCEPTION(SerializeBufferException, "SerializeBufferException!");

class CBuffer {
public:
    // Zero-filled storage of capacity bytes, position 0.
    explicit CBuffer(int capacity);
    ~CBuffer();
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    // Appends one byte.
    void AddByte(uint8_t value);
    // Appends an unsigned 32-bit value, least significant byte first.
    void AddDWord(uint32_t value);
    // Appends 1 for true, 0 for false.
    void AddBool(bool value);

    // Reads one byte.
    uint8_t GetByte();
    // Reads an unsigned 32-bit value, least significant byte first.
    uint32_t GetDWord();
    // Reads one byte; true when it is not 0.
    bool GetBool();

    // Zero-fills the whole storage and sets the position to 0.
    void Clear();

    int capacity;      // size of the storage
    uint8_t* buf;      // the storage, owned
    int position;      // bytes written or read so far

private:
    // Throws unless size more bytes fit at the position.
    void Require(int size, int line) const;
};
