/*
 * Runs TEA's 32 cycles forward or backward on a pair of 32-bit words, with sum stepping by
 * TEA_DELTA.
 */
#include "tea.h"

namespace {
const uint32_t TEA_DELTA = 0x9E3779B9u;
const int TEA_CYCLES = 32;
const uint32_t TEA_DECRYPT_SUM = 0xC6EF3720u;   // TEA_CYCLES * TEA_DELTA mod 2^32
// Decryption starts sum where encryption ends: 32 steps of TEA_DELTA, wrapped to 32 bits.
static_assert(uint32_t(TEA_DELTA * TEA_CYCLES) == TEA_DECRYPT_SUM, "decipher start");
}  // namespace

void tea_encrypt(uint32_t* y, uint32_t* z, const uint32_t* k) {
    uint32_t a = *y, b = *z, sum = 0;
    for (int i = 0; i < TEA_CYCLES; i++) {
        sum += TEA_DELTA;
        a += ((b << 4) + k[0]) ^ (b + sum) ^ ((b >> 5) + k[1]);
        b += ((a << 4) + k[2]) ^ (a + sum) ^ ((a >> 5) + k[3]);
    }
    *y = a;
    *z = b;
}

void tea_decrypt(uint32_t* y, uint32_t* z, const uint32_t* k) {
    uint32_t a = *y, b = *z, sum = TEA_DECRYPT_SUM;
    for (int i = 0; i < TEA_CYCLES; i++) {
        // Undoes the two half-updates in reverse order, b first, using the same sum that produced
        // them.
        b -= ((a << 4) + k[2]) ^ (a + sum) ^ ((a >> 5) + k[3]);
        a -= ((b << 4) + k[0]) ^ (b + sum) ^ ((b >> 5) + k[1]);
        sum -= TEA_DELTA;
    }
    *y = a;
    *z = b;
}
