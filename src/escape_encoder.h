#pragma once
// Escape encoder: makes frame bytes safe for a stream in which 0x0D ends a
// frame.  0x0D becomes 0x40 0xCD, 0x40 becomes 0x40 0x00, every other byte is
// sent as itself; escape_encoder_eof appends the unescaped end mark.  A byte
// is never split: either its whole code is in out, or it is back in in.
//
// Results: 0 / ERR_BUFFER_OVERRUN (out full, call again with room) /
// ERR_INVALID_ARG (null argument) / ERR_EOF (the end mark is already out).

#include <cstdint>

#include "trxbuf.h"

enum { MAX_ESCAPE_SEQUENCE_LENGTH = 2 };
enum { ESCAPE_CHAR = 0x40, END_OF_FRAME = 0x0D };

struct escape_entry {
    uint8_t symbol;                   // the frame byte that needs escaping
    const uint8_t* escape_sequence;   // its code bytes
    int len;                          // number of code bytes
};

extern const escape_entry escape_table[2];

enum {
    ESCAPE_ENCODER_STATE_NORMAL = 1,
    ESCAPE_ENCODER_STATE_EOF = 2,
};

struct escape_encoder {
    int state;
};

void verify_escape_encoder(const escape_encoder* p);

// New encoder in state NORMAL, or null.
escape_encoder* escape_encoder_alloc();
void escape_encoder_free(escape_encoder* enc);
// Back to NORMAL: start of a new frame.
void escape_encoder_reset(escape_encoder* enc);
// Code of one byte into code (*code_len: room in, length out); 1 if escaped.
int escape_encoder_encode_symbol(uint8_t ch, uint8_t* code, int* code_len);
// Encodes bytes from in into out until in is empty (0) or out is full (-1).
int escape_encoder_process(escape_encoder* enc, trxbuf* in, trxbuf* out);
// Appends the end mark; 0, -1 (out full, state kept) or -3 (already done).
int escape_encoder_eof(escape_encoder* enc, trxbuf* out);
