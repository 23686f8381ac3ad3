#pragma once
// CRC-32 of the board link: reflected polynomial 0x04C11DB7 (0xEDB88320),
// initial value 0, no final inversion.  Not zlib's CRC-32, which starts from
// 0xFFFFFFFF and inverts the result.  Check values: "123456789" gives
// 0x2DFD2D88, "abc" 0xCA6598D0.

#include <cstdint>

extern const uint32_t crc32_tab[256];

// One table step per byte from crc; no inversion at either end.
uint32_t cyg_crc32_accumulate(uint32_t crc, const uint8_t* data, int len);
