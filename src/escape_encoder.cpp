/*
 * Escapes frame bytes through a two-entry table shared with the decoder and moves the codes
 * between trxbuf ring buffers. escape_encoder_process pulls one byte at a time, looks up its code
 * with escape_encoder_encode_symbol, and writes the code only when out has room for all of it.
 * escape_encoder_eof then appends the bare end mark and moves to EOF, which blocks both calls
 * until escape_encoder_reset.
 */
#include "escape_encoder.h"

#include <cstdlib>

#include "debug.h"

namespace {
const uint8_t ESCAPED_END_OF_FRAME[] = {ESCAPE_CHAR, 0xCD};
const uint8_t ESCAPED_ESCAPE_CHAR[] = {ESCAPE_CHAR, 0x00};
}  // namespace

// Searched in this order, by encoder and decoder alike.
const escape_entry escape_table[2] = {
    {END_OF_FRAME, ESCAPED_END_OF_FRAME, 2},
    {ESCAPE_CHAR, ESCAPED_ESCAPE_CHAR, 2},
};

void verify_escape_encoder(const escape_encoder* p) {
    DBG_VERIFY(p->state == ESCAPE_ENCODER_STATE_NORMAL || p->state == ESCAPE_ENCODER_STATE_EOF);
}

escape_encoder* escape_encoder_alloc() {
    escape_encoder* enc = static_cast<escape_encoder*>(std::malloc(sizeof(escape_encoder)));
    if (enc == NULL)
        return NULL;
    enc->state = ESCAPE_ENCODER_STATE_NORMAL;
    return enc;
}

void escape_encoder_free(escape_encoder* enc) {
    DBG_CHECK_OBJECT(verify_escape_encoder, enc);
    DBG_OBJECT_RELEASE(enc);
    std::free(enc);
}

void escape_encoder_reset(escape_encoder* enc) {
    DBG_CHECK_OBJECT(verify_escape_encoder, enc);
    if (DBG_OBJECT_OK(enc))
        enc->state = ESCAPE_ENCODER_STATE_NORMAL;
}

int escape_encoder_encode_symbol(uint8_t ch, uint8_t* code, int* code_len) {
    DBG_ASSERT(code != NULL);
    DBG_ASSERT(code_len != NULL);
    // The caller must offer room for the longest code, two bytes, before the table is searched.
    DBG_ASSERT(*code_len >= MAX_ESCAPE_SEQUENCE_LENGTH);
    for (int i = 0; i < int(sizeof escape_table / sizeof escape_table[0]); i++) {
        if (escape_table[i].symbol != ch)
            continue;
        DBG_ASSERT(*code_len >= escape_table[i].len);
        for (int j = 0; j < escape_table[i].len; j++)
            code[j] = escape_table[i].escape_sequence[j];
        *code_len = escape_table[i].len;
        return 1;
    }
    // A byte not in the table is its own one-byte code, and the 0 result tells the caller nothing
    // was escaped.
    code[0] = ch;
    *code_len = 1;
    return 0;
}

int escape_encoder_process(escape_encoder* enc, trxbuf* in, trxbuf* out) {
    DBG_CHECK_OBJECT(verify_escape_encoder, enc);
    DBG_CHECK_OBJECT(verify_trxbuf, in);
    DBG_CHECK_OBJECT(verify_trxbuf, out);
    if (!DBG_OBJECT_OK(enc) || !DBG_OBJECT_OK(in) || !DBG_OBJECT_OK(out))
        return ERR_INVALID_ARG;
    if (enc->state == ESCAPE_ENCODER_STATE_EOF)
        return ERR_EOF;
    for (;;) {
        const int ch = trxbuf_fast_getchar(in);
        if (ch < 0)
            return ERR_OK;
        uint8_t code[MAX_ESCAPE_SEQUENCE_LENGTH];
        int enc_len = MAX_ESCAPE_SEQUENCE_LENGTH;
        escape_encoder_encode_symbol(uint8_t(ch), code, &enc_len);
        // Room is checked before writing so a two-byte code is never split: with one free slot and
        // 0x40 pending, the byte goes back to in.
        if (trxbuf_fast_avail(out) < enc_len) {
            const int res = trxbuf_fast_ungetchar(in, uint8_t(ch));   // room: the byte just left
            DBG_ASSERT(res == ch);
            return ERR_BUFFER_OVERRUN;
        }
        int nwrite = 0;
        // Given the room check above every put succeeds, and the assertion catches a count that
        // falls short.
        while (nwrite < enc_len && trxbuf_fast_putchar(out, code[nwrite]) >= 0)
            nwrite++;
        DBG_ASSERT(nwrite == enc_len);
    }
}

int escape_encoder_eof(escape_encoder* enc, trxbuf* out) {
    DBG_CHECK_OBJECT(verify_escape_encoder, enc);
    DBG_CHECK_OBJECT(verify_trxbuf, out);
    if (!DBG_OBJECT_OK(enc) || !DBG_OBJECT_OK(out))
        return ERR_INVALID_ARG;
    if (enc->state == ESCAPE_ENCODER_STATE_EOF)
        return ERR_EOF;
    // On a full out the state stays NORMAL, so eof can be called again once there is room.
    if (trxbuf_putchar(out, END_OF_FRAME) < 0)
        return ERR_BUFFER_OVERRUN;
    enc->state = ESCAPE_ENCODER_STATE_EOF;
    return ERR_OK;
}
