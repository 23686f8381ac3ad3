#pragma once
// Escape decoder: undoes escape_encoder incrementally, byte by byte, across
// any split of the input, and stops at the end mark 0x0D (leaving what
// follows in in).  The caller resets it before the next frame.
//
// Results: 0 (in ran dry or end mark reached) / ERR_BUFFER_OVERRUN (out
// full) / ERR_INVALID_ARG / ERR_EOF (already at end of frame, nothing
// consumed) / ERR_UNKNOWN (0x40 followed by neither 0xCD nor 0x00).

#include <cstdint>

#include "escape_encoder.h"
#include "trxbuf.h"

enum {
    ESCAPE_DECODER_STATE_NORMAL = 1,
    ESCAPE_DECODER_STATE_ESCAPE = 2,
    ESCAPE_DECODER_STATE_EOF = 3,
};

struct escape_decoder {
    trxbuf* stack;   // escape sequence in progress; non-empty exactly in ESCAPE
    int state;
};

void verify_escape_decoder(const escape_decoder* p);

// New decoder in state NORMAL, or null.
escape_decoder* escape_decoder_alloc();
void escape_decoder_free(escape_decoder* dec);
// Empties the stack; state NORMAL.
void escape_decoder_reset(escape_decoder* dec);
// Looks a code up in the escape table: 1 and *ch set when found, else 0.
int escape_decoder_decode_sequence(const uint8_t* code, int code_len, uint8_t* ch);
// Decodes bytes from in into out (see results above).
int escape_decoder_process(escape_decoder* dec, trxbuf* in, trxbuf* out);
// 1 when a whole frame has been decoded (state EOF).
int escape_decoder_test_eof(const escape_decoder* dec);
