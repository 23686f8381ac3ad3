/*
 * Implements CBuffer's bounds-checked little-endian writes and reads. Add and Get calls advance
 * the same position, and every one calls Require before touching storage.
 */
#include "Utils/SerializeBuffer.h"

#include <cstring>

CBuffer::CBuffer(int size) : capacity(size), buf(new uint8_t[size]), position(0) {
    Clear();
}

CBuffer::~CBuffer() { delete[] buf; }

void CBuffer::Clear() {
    std::memset(buf, 0, size_t(capacity));
    position = 0;
}

// A negative position is rejected as well; line is the caller's line for the exception, e.g.
// capacity 20, position 18, size 4 gives 22 > 20 and throws.
void CBuffer::Require(int size, int line) const {
    if (position < 0 || position + size > capacity)
        throw SerializeBufferException(__FILE__, line, "");
}

void CBuffer::AddByte(uint8_t value) {
    Require(1, __LINE__);
    buf[position++] = value;
}

void CBuffer::AddDWord(uint32_t value) {
    Require(4, __LINE__);
    // Stores the low byte first, e.g. 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; i++)
        buf[position++] = uint8_t(value >> (8 * i));
}

void CBuffer::AddBool(bool value) { AddByte(value ? 1 : 0); }

uint8_t CBuffer::GetByte() {
    Require(1, __LINE__);
    return buf[position++];
}

uint32_t CBuffer::GetDWord() {
    Require(4, __LINE__);
    uint32_t value = 0;
    for (int i = 0; i < 4; i++)
        value |= uint32_t(buf[position++]) << (8 * i);
    return value;
}

bool CBuffer::GetBool() { return GetByte() != 0; }
