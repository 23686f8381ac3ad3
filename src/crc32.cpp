/*
 * Computes a table-driven CRC-32: a constexpr builder derives all 256 entries at compile time,
 * macros copy them into the exported crc32_tab, and cyg_crc32_accumulate folds bytes through it.
 */
#include "crc32.h"

namespace {

// Reflected form of the polynomial 0x04C11DB7.
const uint32_t CRC32_POLY_REFLECTED = 0xEDB88320u;

struct crc32_table_builder {
    uint32_t t[256];
    constexpr crc32_table_builder() : t() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            // Eight reflected shift steps per index make entry i the remainder of byte i alone, so
            // one lookup later replaces eight steps.
            for (int bit = 0; bit < 8; bit++)
                c = (c & 1u) ? (c >> 1) ^ CRC32_POLY_REFLECTED : c >> 1;
            t[i] = c;
        }
    }
};

constexpr crc32_table_builder built;

}  // namespace

#define T(i) built.t[i]
#define ROW(i) T(i), T(i + 1), T(i + 2), T(i + 3), T(i + 4), T(i + 5), T(i + 6), T(i + 7)
#define ROWS(i) ROW(i), ROW(i + 8), ROW(i + 16), ROW(i + 24)
const uint32_t crc32_tab[256] = {
    ROWS(0), ROWS(32), ROWS(64), ROWS(96), ROWS(128), ROWS(160), ROWS(192), ROWS(224),
};
#undef ROWS
#undef ROW
#undef T

static_assert(built.t[1] == 0x77073096u, "table entry 1");
static_assert(built.t[255] == 0x2D02EF8Du, "table entry 255");

uint32_t cyg_crc32_accumulate(uint32_t crc, const uint8_t* data, int len) {
    for (int i = 0; i < len; i++)
        crc = crc32_tab[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}
