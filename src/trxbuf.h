#pragma once
// trxbuf: the bounded circular byte buffer every piece of the board link moves
// data in, and single-linked lists of such buffers.
//
// A buffer allocated for capacity N has N + 1 bytes of storage; one slot
// always stays empty, so it is empty when head == tail and full when
// (tail + 1) % size == head.  Bytes are stored in arrival order from head
// towards tail, wrapping at size.
//
// Results: counts are >= 0; trxbuf_putchar / trxbuf_getchar give
// ERR_BUFFER_OVERRUN / ERR_EOF.  A null record is reported (verify) and
// answered with ERR_INVALID_ARG (0 / null where the result is not a code);
// bad data pointers, lengths, offsets, indices and byte values are fatal
// assertions.
//
// Ownership: one holder at a time; a list owns its members.
// Threading: none; one thread uses a buffer at a time.

#include <cstdint>

#include "debug.h"

struct trxbuf {
    uint8_t* buf;    // storage of size bytes, owned
    int size;        // capacity + 1
    int head;        // first stored byte (read position)
    int tail;        // one past the last stored byte (write position)
    trxbuf* next;    // list link; null when not in a list
};

// Structure verifier (reports only).
void verify_trxbuf(const trxbuf* p);

// New empty buffer for size > 0 bytes, or null for size <= 0.
trxbuf* trxbuf_alloc(int size);
// Frees storage and record.
void trxbuf_free(trxbuf* trb);
// Empties the buffer (head = tail = 0).
void trxbuf_reset(trxbuf* trb);
// Set an index after filling storage directly through trxbuf_ptr.
void trxbuf_set_head(trxbuf* trb, int head);
void trxbuf_set_tail(trxbuf* trb, int tail);
// The storage itself.
uint8_t* trxbuf_ptr(trxbuf* trb);
// Stored bytes.
int trxbuf_size(const trxbuf* trb);
// Free room.
int trxbuf_avail(const trxbuf* trb);
// Appends until all are in or the buffer is full; returns how many went in.
int trxbuf_put(trxbuf* trb, const uint8_t* data, int len);
// Removes up to len bytes from the front; returns how many.
int trxbuf_get(trxbuf* trb, uint8_t* data, int len);
// Copies up to len bytes from offset after head without removing them.
int trxbuf_peek(const trxbuf* trb, int offset, uint8_t* data, int len);
// Overwrites up to len stored bytes from offset; never extends the contents.
int trxbuf_poke(trxbuf* trb, int offset, const uint8_t* data, int len);
// Inserts the bytes in front of head, in the order given; all must fit.
int trxbuf_unget(trxbuf* trb, const uint8_t* data, int len);
// Drops up to len bytes from the front; returns how many.
int trxbuf_eat_head(trxbuf* trb, int len);
// Drops up to len bytes from the end; returns how many.
int trxbuf_eat_tail(trxbuf* trb, int len);
// Appends ch (0..255); returns ch or ERR_BUFFER_OVERRUN when full.
int trxbuf_putchar(trxbuf* trb, int ch);
// Removes and returns the first byte, or ERR_EOF when empty.
int trxbuf_getchar(trxbuf* trb);
// Puts ch back in front; returns ch.
int trxbuf_ungetchar(trxbuf* trb, int ch);
// CRC-32 (initial 0, no final XOR) of the stored bytes, without removing them.
uint32_t trxbuf_peek_crc32(const trxbuf* trb);
// TEA-encipher / decipher the stored bytes in place, 8-byte blocks, following
// the wrap; the size must be a multiple of 8.  Returns the stored size.
int trxbuf_encrypt(trxbuf* trb, const uint32_t* key);
int trxbuf_decrypt(trxbuf* trb, const uint32_t* key);

// Appends trb at the end of the list *head.
void trxbuf_list_attach_tail(trxbuf** head, trxbuf* trb);
// Unlinks and returns the first buffer (next cleared), or null when empty.
trxbuf* trxbuf_list_detach_head(trxbuf** head);
// Frees every buffer of the list; *head becomes null.
void trxbuf_list_free(trxbuf** head);

// Unchecked one-byte steps for the layer's own byte loops (escape codec),
// which check their records once on entry and exit; the full checks of the
// operations above would otherwise run for every byte of every frame.
// Same results as trxbuf_getchar / trxbuf_putchar / trxbuf_avail /
// trxbuf_ungetchar (the caller guarantees room for ungetting).
inline int trxbuf_fast_getchar(trxbuf* trb) {
    if (trb->head == trb->tail)
        return ERR_EOF;
    const int ch = trb->buf[trb->head];
    if (++trb->head == trb->size)
        trb->head = 0;
    return ch;
}
inline int trxbuf_fast_putchar(trxbuf* trb, uint8_t ch) {
    const int next = trb->tail + 1 == trb->size ? 0 : trb->tail + 1;
    if (next == trb->head)
        return ERR_BUFFER_OVERRUN;
    trb->buf[trb->tail] = ch;
    trb->tail = next;
    return ch;
}
inline int trxbuf_fast_avail(const trxbuf* trb) {
    const int stored = trb->tail >= trb->head ? trb->tail - trb->head : trb->tail + trb->size - trb->head;
    return trb->size - 1 - stored;
}
inline int trxbuf_fast_ungetchar(trxbuf* trb, uint8_t ch) {
    trb->head = trb->head == 0 ? trb->size - 1 : trb->head - 1;
    trb->buf[trb->head] = ch;
    return ch;
}
