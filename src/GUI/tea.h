#pragma once
// Window templates on disk: GtkBuilder XML enciphered with XTEA.
//
// A template file is the UTF-8 text, padded with zero bytes to a multiple of
// 8 bytes, enciphered block by block (no chaining, no header).  Each block is
// two 32-bit words stored little-endian.  The text itself holds no zero byte,
// so zero bytes at its end are padding.  Every template shares one 128-bit
// key, fixed when the program is built (CMake cache variable Z7_TEMPLATE_KEY).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Core/Exception.h"

// A template that cannot be used; the message names the file and the reason.
Z7_DECLARE_EXCEPTION(CTemplateException, "Window template error");

// Bytes in one cipher block; a template's length is a multiple of it.
constexpr std::size_t kTeaBlockSize = 8;

// The key every template is enciphered with.
extern const uint32_t templateKey[4];

// XTEA (Needham and Wheeler, 32 cycles) on one block of two words; in and
// out may be the same block.
void encipher(const uint32_t in[2], uint32_t out[2], const uint32_t key[4]);
void decipher(const uint32_t in[2], uint32_t out[2], const uint32_t key[4]);

// Enciphers / deciphers length bytes in place, block by block, each block
// read and written as two little-endian words.  length must be a multiple
// of kTeaBlockSize.
void encipher_blocks(uint8_t* data, std::size_t length, const uint32_t key[4]);
void decipher_blocks(uint8_t* data, std::size_t length, const uint32_t key[4]);

// Reads and deciphers the template at path with templateKey.  data receives
// a new array holding the text and one zero byte after it; length is the
// text's length without padding.  Throws CTemplateException naming path when
// the file is missing, unreadable, not a regular file, or of a length that
// is not a multiple of kTeaBlockSize (checked before anything is deciphered).
void decrypt_file(const std::string& path, std::unique_ptr<char[]>* data, int* length);
