/*
 * Implements trxbuf, a byte ring buffer whose head is the next read and whose tail is the next
 * write, over size slots. One slot always stays empty, so head == tail means empty. Puts advance
 * tail, gets advance head, and ungets step head backwards; peek and poke address bytes by offset
 * from head without moving either index. CRC-32 and TEA encryption run in place over the stored
 * bytes, following the wrap, and buffers chain through next into singly linked lists.
 */
#include "trxbuf.h"

#include <cstdlib>

#include "crc32.h"
#include "debug.h"
#include "tea.h"

// Checks only index ranges, not the fill; any head and tail inside 0..size-1 describe a valid
// ring.
void verify_trxbuf(const trxbuf* p) {
    DBG_VERIFY(p->buf != NULL);
    DBG_VERIFY(p->size > 0);
    DBG_VERIFY(p->head >= 0);
    DBG_VERIFY(p->head < p->size);
    DBG_VERIFY(p->tail >= 0);
    DBG_VERIFY(p->tail < p->size);
}

namespace {

// Ring steps without division: these run for every byte.
int next_index(const trxbuf* trb, int i) { return i + 1 == trb->size ? 0 : i + 1; }
int prev_index(const trxbuf* trb, int i) { return i == 0 ? trb->size - 1 : i - 1; }

// Storage position of the byte offset places after head (0 <= offset < size).
int index_at(const trxbuf* trb, int offset) {
    // Example: size 5, head 4, offset 2 gives 6, which wraps to 1.
    const int i = trb->head + offset;
    return i >= trb->size ? i - trb->size : i;
}

uint32_t load_le32(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void store_le32(uint8_t* b, uint32_t v) {
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}

// Runs one TEA block operation over every 8 stored bytes, in place,
// following the ring wrap; indices stay as they are.
int crypt_blocks(trxbuf* trb, const uint32_t* key, void (*op)(uint32_t*, uint32_t*, const uint32_t*)) {
    DBG_ASSERT(key != NULL);
    const int stored = trxbuf_size(trb);
    // The stored length must be a whole number of 8-byte blocks, for example 16 or 24.
    DBG_ASSERT((trxbuf_size(trb) % TEA_BLOCK_SIZE) == 0);
    int pos = trb->head;
    for (int offset = 0; offset < stored; offset += TEA_BLOCK_SIZE) {
        uint8_t block[TEA_BLOCK_SIZE];
        int at[TEA_BLOCK_SIZE];
        // Positions are recorded because a block may straddle the wrap; with size 13 and head 9,
        // the bytes sit at 9..12 and then 0..3.
        for (int i = 0; i < TEA_BLOCK_SIZE; i++, pos = next_index(trb, pos)) {
            at[i] = pos;
            block[i] = trb->buf[pos];
        }
        // Each half is read little-endian, so the byte order in storage does not depend on the
        // host.
        uint32_t y = load_le32(block), z = load_le32(block + 4);
        op(&y, &z, key);
        store_le32(block, y);
        store_le32(block + 4, z);
        for (int i = 0; i < TEA_BLOCK_SIZE; i++)
            trb->buf[at[i]] = block[i];
    }
    return stored;
}

}  // namespace

trxbuf* trxbuf_alloc(int size) {
    if (!DBG_VERIFY(size > 0))
        return NULL;
    trxbuf* trb = static_cast<trxbuf*>(std::malloc(sizeof(trxbuf)));
    // An allocation failure aborts through the assertion rather than returning null.
    DBG_ASSERT(trb != NULL);
    // One extra slot: alloc(4) gives 5 slots and holds at most 4 bytes, since a completely full
    // ring would look empty.
    trb->buf = static_cast<uint8_t*>(std::malloc(size + 1));
    DBG_ASSERT(trb->buf != NULL);
    trb->size = size + 1;   // one slot always stays empty
    trb->next = NULL;
    trb->head = trb->tail = 0;
    return trb;
}

void trxbuf_free(trxbuf* trb) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    DBG_OBJECT_RELEASE(trb);
    if (trb == NULL)
        return;
    std::free(trb->buf);
    std::free(trb);
}

void trxbuf_reset(trxbuf* trb) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return;
    trb->head = trb->tail = 0;
}

void trxbuf_set_head(trxbuf* trb, int head) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return;
    DBG_ASSERT(head >= 0);
    DBG_ASSERT(head < trb->size);
    trb->head = head;
}

void trxbuf_set_tail(trxbuf* trb, int tail) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return;
    DBG_ASSERT(tail >= 0);
    DBG_ASSERT(tail < trb->size);
    trb->tail = tail;
}

uint8_t* trxbuf_ptr(trxbuf* trb) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return NULL;
    return trb->buf;
}

int trxbuf_size(const trxbuf* trb) {
    // No object check here: the checks themselves call it.
    if (!DBG_VERIFY((trb) != NULL))
        return 0;
    // Adding size keeps the difference non-negative: size 5, head 3, tail 1 gives (1 + 5 - 3) % 5
    // = 3 bytes.
    return (trb->tail + trb->size - trb->head) % trb->size;
}

int trxbuf_avail(const trxbuf* trb) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return 0;
    // Free room leaves out the reserved slot: size 5 with 3 bytes stored leaves 1.
    return trb->size - 1 - trxbuf_size(trb);
}

int trxbuf_put(trxbuf* trb, const uint8_t* data, int len) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return ERR_INVALID_ARG;
    DBG_ASSERT(data != NULL);
    DBG_ASSERT(len >= 0);
    int n = 0;
    // Stops when advancing tail would meet head and returns how many bytes fit, which may be fewer
    // than len.
    while (n < len && next_index(trb, trb->tail) != trb->head) {
        trb->buf[trb->tail] = data[n++];
        trb->tail = next_index(trb, trb->tail);
    }
    return n;
}

int trxbuf_get(trxbuf* trb, uint8_t* data, int len) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return ERR_INVALID_ARG;
    DBG_ASSERT(data != NULL);
    DBG_ASSERT(len >= 0);
    int n = 0;
    while (n < len && trb->head != trb->tail) {
        data[n++] = trb->buf[trb->head];
        trb->head = next_index(trb, trb->head);
    }
    return n;
}

int trxbuf_peek(const trxbuf* trb, int offset, uint8_t* data, int len) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return ERR_INVALID_ARG;
    DBG_ASSERT(data != NULL);
    DBG_ASSERT(len >= 0);
    // The offset must name a stored byte, and reading stops at tail, so the count may be below
    // len.
    DBG_ASSERT(offset >= 0 && offset < trxbuf_size(trb));
    int n = 0;
    for (int i = index_at(trb, offset); n < len && i != trb->tail; i = next_index(trb, i))
        data[n++] = trb->buf[i];
    return n;
}

int trxbuf_poke(trxbuf* trb, int offset, const uint8_t* data, int len) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return ERR_INVALID_ARG;
    DBG_ASSERT(data != NULL);
    DBG_ASSERT(len >= 0);
    // Only existing bytes are overwritten; poke never moves tail, so it cannot append.
    DBG_ASSERT(offset >= 0 && offset < trxbuf_size(trb));
    int n = 0;
    for (int i = index_at(trb, offset); n < len && i != trb->tail; i = next_index(trb, i))
        trb->buf[i] = data[n++];
    return n;
}

int trxbuf_unget(trxbuf* trb, const uint8_t* data, int len) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return ERR_INVALID_ARG;
    DBG_ASSERT(data != NULL);
    DBG_ASSERT(len >= 0);
    int i;
    // Bytes go in last first so that data ends up in its original order in front of head.
    for (i = len - 1; i >= 0; i--) {
        const int before = prev_index(trb, trb->head);
        // Head may not step onto tail's slot, because that would make the buffer look empty.
        if (before == trb->tail)
            break;
        trb->head = before;
        trb->buf[trb->head] = data[i];
    }
    DBG_ASSERT(i == -1);
    // Returns len whenever the assertion passes, that is, when every byte was put back.
    return len;
}

int trxbuf_eat_head(trxbuf* trb, int len) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return ERR_INVALID_ARG;
    DBG_ASSERT(len >= 0);
    int n = 0;
    while (n < len && trb->head != trb->tail) {
        trb->head = next_index(trb, trb->head);
        n++;
    }
    return n;
}

int trxbuf_eat_tail(trxbuf* trb, int len) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return ERR_INVALID_ARG;
    DBG_ASSERT(len >= 0);
    int n = 0;
    // Drops bytes from the newest end, at most as many as are stored.
    while (n < len && trb->tail != trb->head) {
        trb->tail = prev_index(trb, trb->tail);
        n++;
    }
    return n;
}

int trxbuf_putchar(trxbuf* trb, int ch) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return ERR_INVALID_ARG;
    DBG_ASSERT(ch >= 0 && ch <= 255);
    const uint8_t byte = uint8_t(ch);
    // Returns the byte itself on success, so a byte value is never confused with a negative error.
    return trxbuf_put(trb, &byte, 1) == 1 ? ch : ERR_BUFFER_OVERRUN;
}

int trxbuf_getchar(trxbuf* trb) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return ERR_INVALID_ARG;
    uint8_t byte;
    // An empty buffer gives ERR_EOF.
    return trxbuf_get(trb, &byte, 1) == 1 ? int(byte) : ERR_EOF;
}

int trxbuf_ungetchar(trxbuf* trb, int ch) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return ERR_INVALID_ARG;
    DBG_ASSERT(ch >= 0 && ch <= 255);
    const uint8_t byte = uint8_t(ch);
    trxbuf_unget(trb, &byte, 1);
    return ch;
}

uint32_t trxbuf_peek_crc32(const trxbuf* trb) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return 0;
    // At most two straight runs: up to the end of storage, then from 0.
    if (trb->tail >= trb->head)
        return cyg_crc32_accumulate(0, trb->buf + trb->head, trb->tail - trb->head);
    const uint32_t crc = cyg_crc32_accumulate(0, trb->buf + trb->head, trb->size - trb->head);
    return cyg_crc32_accumulate(crc, trb->buf, trb->tail);
}

int trxbuf_encrypt(trxbuf* trb, const uint32_t* key) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return ERR_INVALID_ARG;
    return crypt_blocks(trb, key, tea_encrypt);
}

int trxbuf_decrypt(trxbuf* trb, const uint32_t* key) {
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return ERR_INVALID_ARG;
    return crypt_blocks(trb, key, tea_decrypt);
}

void trxbuf_list_attach_tail(trxbuf** head, trxbuf* trb) {
    DBG_ASSERT(head != NULL);
    DBG_CHECK_OBJECT(verify_trxbuf, trb);
    if (!DBG_OBJECT_OK(trb))
        return;
    trb->next = NULL;
    // Walks the next links to the last one so the buffer is appended at the end, which costs time
    // in proportion to the list length.
    trxbuf** link = head;
    while (*link != NULL)
        link = &(*link)->next;
    *link = trb;
}

trxbuf* trxbuf_list_detach_head(trxbuf** head) {
    DBG_ASSERT(head != NULL);
    trxbuf* first = *head;
    if (first == NULL)
        return NULL;
    *head = first->next;
    // Cleared so the detached buffer carries no link into the rest of the list.
    first->next = NULL;
    return first;
}

void trxbuf_list_free(trxbuf** head) {
    DBG_ASSERT(head != NULL);
    // Each buffer is unlinked before it is freed, which leaves *head null at the end.
    while (*head != NULL)
        trxbuf_free(trxbuf_list_detach_head(head));
}
