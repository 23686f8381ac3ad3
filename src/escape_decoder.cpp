/*
 * Decodes escaped frames with a two-state machine over trxbuf ring buffers. escape_decoder_process
 * loops while input remains, handing each byte to step_normal or step_escape. A started escape
 * sequence waits in the decoder's own small stack buffer, so one split across two calls is
 * finished on the next call. The end mark switches to EOF, and process then returns ERR_EOF until
 * escape_decoder_reset.
 */
#include "escape_decoder.h"

#include <cstdlib>

#include "debug.h"

// Reports, without stopping, a missing stack, an unknown state, or a stack whose fill disagrees
// with the state: empty outside ESCAPE, non-empty in ESCAPE.
void verify_escape_decoder(const escape_decoder* p) {
    DBG_VERIFY((p->stack) != NULL);
    if (p->stack != NULL) {
        dbg_trace_push(__FILE__, __LINE__);
        verify_trxbuf(p->stack);
        dbg_trace_pop(NULL, NULL);
    }
    DBG_VERIFY(p->state == ESCAPE_DECODER_STATE_NORMAL || p->state == ESCAPE_DECODER_STATE_ESCAPE ||
               p->state == ESCAPE_DECODER_STATE_EOF);
    // Without a stack, trxbuf_size would raise its own null report, so the fill checks are
    // skipped.
    if (p->stack == NULL)
        return;
    DBG_VERIFY(p->state == ESCAPE_DECODER_STATE_ESCAPE ||
               (p->state != ESCAPE_DECODER_STATE_ESCAPE && trxbuf_size(p->stack) == 0));
    DBG_VERIFY(p->state != ESCAPE_DECODER_STATE_ESCAPE ||
               (p->state == ESCAPE_DECODER_STATE_ESCAPE && trxbuf_size(p->stack) > 0));
}

namespace {

// NORMAL: one plain byte to out, an escape character to the stack, or the
// end mark (consumed, nothing written).
int step_normal(escape_decoder* dec, trxbuf* in, trxbuf* out) {
    const int ch = trxbuf_fast_getchar(in);
    // The escape character is kept rather than written, because the table codes include it and the
    // whole sequence is matched at once.
    if (ch == ESCAPE_CHAR) {
        const int res = trxbuf_fast_putchar(dec->stack, uint8_t(ch));
        DBG_ASSERT(res == ch);
        dec->state = ESCAPE_DECODER_STATE_ESCAPE;
        return ERR_OK;
    }
    if (ch == END_OF_FRAME) {
        dec->state = ESCAPE_DECODER_STATE_EOF;
        return ERR_OK;
    }
    // Example: out is full when 'A' arrives; the byte goes back to the head of in and the call
    // returns ERR_BUFFER_OVERRUN with nothing lost.
    if (trxbuf_fast_putchar(out, uint8_t(ch)) < 0) {
        trxbuf_fast_ungetchar(in, uint8_t(ch));   // room: the byte just left
        return ERR_BUFFER_OVERRUN;
    }
    return ERR_OK;
}

// ESCAPE: the second byte of a sequence completes it.  When out is full the
// sequence stays on the stack, so the same call can be repeated with room.
int step_escape(escape_decoder* dec, trxbuf* in, trxbuf* out) {
    uint8_t code[MAX_ESCAPE_SEQUENCE_LENGTH];
    int code_len = trxbuf_size(dec->stack);
    // A stack that already holds two bytes means an earlier call stopped on a full out, so the
    // sequence is retried without reading more input.
    if (code_len < MAX_ESCAPE_SEQUENCE_LENGTH) {
        const int ch = trxbuf_fast_getchar(in);
        const int res = trxbuf_fast_putchar(dec->stack, uint8_t(ch));
        DBG_ASSERT(res == ch);
        code_len = trxbuf_size(dec->stack);
    }
    trxbuf_peek(dec->stack, 0, code, code_len);
    uint8_t symbol;
    // On an unknown second byte the error is returned with the state still ESCAPE and the stack
    // kept.
    if (!escape_decoder_decode_sequence(code, code_len, &symbol))
        return ERR_UNKNOWN;
    if (trxbuf_fast_putchar(out, symbol) < 0)
        return ERR_BUFFER_OVERRUN;
    // The sequence is dropped only after its symbol is in out, so a full out never loses it.
    trxbuf_reset(dec->stack);
    dec->state = ESCAPE_DECODER_STATE_NORMAL;
    return ERR_OK;
}

}  // namespace

escape_decoder* escape_decoder_alloc() {
    escape_decoder* dec = static_cast<escape_decoder*>(std::malloc(sizeof(escape_decoder)));
    if (dec == NULL)
        return NULL;
    dec->stack = trxbuf_alloc(MAX_ESCAPE_SEQUENCE_LENGTH);
    if (dec->stack == NULL) {
        std::free(dec);
        return NULL;
    }
    dec->state = ESCAPE_DECODER_STATE_NORMAL;
    return dec;
}

void escape_decoder_free(escape_decoder* dec) {
    DBG_CHECK_OBJECT(verify_escape_decoder, dec);
    DBG_OBJECT_RELEASE(dec);
    if (dec == NULL)
        return;
    trxbuf_free(dec->stack);
    std::free(dec);
}

void escape_decoder_reset(escape_decoder* dec) {
    DBG_CHECK_OBJECT(verify_escape_decoder, dec);
    if (!DBG_OBJECT_OK(dec))
        return;
    trxbuf_reset(dec->stack);
    dec->state = ESCAPE_DECODER_STATE_NORMAL;
}

int escape_decoder_decode_sequence(const uint8_t* code, int code_len, uint8_t* ch) {
    DBG_ASSERT(code != NULL);
    DBG_ASSERT(ch != NULL);
    for (const escape_entry& e : escape_table) {
        if (e.len != code_len)
            continue;
        int i = 0;
        while (i < code_len && e.escape_sequence[i] == code[i])
            i++;
        if (i == code_len) {
            *ch = e.symbol;
            return 1;
        }
    }
    return 0;
}

int escape_decoder_process(escape_decoder* dec, trxbuf* in, trxbuf* out) {
    DBG_CHECK_OBJECT(verify_escape_decoder, dec);
    DBG_CHECK_OBJECT(verify_trxbuf, in);
    DBG_CHECK_OBJECT(verify_trxbuf, out);
    if (!DBG_OBJECT_OK(dec) || !DBG_OBJECT_OK(in) || !DBG_OBJECT_OK(out))
        return ERR_INVALID_ARG;
    if (dec->state == ESCAPE_DECODER_STATE_EOF)
        return ERR_EOF;
    int res = ERR_OK;
    // Each pass consumes at most one byte. The loop ends when in is empty, on any non-zero result,
    // or once the end mark has set EOF, which leaves the following bytes in in.
    while (in->head != in->tail && res == ERR_OK && dec->state != ESCAPE_DECODER_STATE_EOF) {
        switch (dec->state) {
        case ESCAPE_DECODER_STATE_NORMAL:
            res = step_normal(dec, in, out);
            break;
        case ESCAPE_DECODER_STATE_ESCAPE:
            res = step_escape(dec, in, out);
            break;
        default:
            dec->state = ESCAPE_DECODER_STATE_EOF;
            res = ERR_UNKNOWN;
            break;
        }
    }
    return res;
}

int escape_decoder_test_eof(const escape_decoder* dec) {
    DBG_CHECK_OBJECT(verify_escape_decoder, dec);
    if (!DBG_OBJECT_OK(dec))
        return 0;
    return dec->state == ESCAPE_DECODER_STATE_EOF ? 1 : 0;
}
