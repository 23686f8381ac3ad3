#pragma once
// TEA (Wheeler and Needham): 64-bit blocks, 128-bit key k[0..3], 32 cycles.

#include <cstdint>

enum { TEA_BLOCK_SIZE = 8 };   // bytes per block

// Enciphers / deciphers one block (y, z) in place.
void tea_encrypt(uint32_t* y, uint32_t* z, const uint32_t* key);
void tea_decrypt(uint32_t* y, uint32_t* z, const uint32_t* key);
