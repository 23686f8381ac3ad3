/*
 * Turns application packets into protected frames and back over a usb_serial device.
 * usb_protocol_write builds a zero-padded frame with a CRC-32 in its header
 * (usb_protocol_build_packet), enciphers it, escape-codes it into a queue of small chunks and
 * hands them to the device in order. usb_protocol_read pulls raw chunks into rx_curbuf and feeds
 * them to the escape decoder, which fills rx_incomplete_packet up to an end mark. The frame is
 * then checked and stripped in place (usb_protocol_strip_header) before its data is delivered. A
 * rejected frame resets the decoder and the assembly buffer together.
 */
#include "usb_protocol.h"

#include <time.h>

#include <cstdlib>

#include "debug.h"
#include "tea.h"

#ifndef Z7_LINK_TEA_KEY_WORDS
#error "Z7_LINK_TEA_KEY_WORDS must come from the build (CMake cache variable Z7_LINK_TEA_KEY)"
#endif

// Filled from a build-time macro; the #error above makes a build without it fail to compile.
const uint32_t usb_protocol_tea_key[4] = {Z7_LINK_TEA_KEY_WORDS};

namespace {

// Offsets inside the header.
const int HEADER_CRC_OFFSET = 1;
// The CRC occupies bytes 1..4, right after the one-byte data_length, matching the packed
// usb_protocol_packet header.
const int HEADER_CRC_SIZE = 4;

// Little-endian whatever the host order, so both ends of the link agree on the bytes of the CRC
// field.
void store_le32(uint8_t* b, uint32_t v) {
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
    b[2] = uint8_t(v >> 16);
    b[3] = uint8_t(v >> 24);
}

uint32_t load_le32(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The whole frame is enciphered: header, data and padding.
bool valid_frame_length(int length) {
    // The lower bound is only the header size; a 64-byte frame still fails the data_length check
    // in usb_protocol_strip_header, as the shortest real frame is 72 bytes. The multiple-of-8 test
    // must pass before trxbuf_decrypt, whose size rule is a fatal assertion.
    return length >= USB_PROTOCOL_HEADER_LENGTH && length <= USB_PROTOCOL_MAX_PACKET_LENGTH &&
           length % TEA_BLOCK_SIZE == 0;
}

// Resets the decoder and forgets the frame being assembled.
void usb_protocol_drop_rx_incomplete_packet(usb_protocol* usbp) {
    escape_decoder_reset(usbp->decoder);
    trxbuf_reset(usbp->rx_incomplete_packet);
}

// Encodes frame into a queue of encoder chunks ending with the end mark.
// Returns ERR_EOF when the frame is complete in *queue, else a code.
int encode_frame(usb_protocol* usbp, trxbuf* frame, trxbuf** queue) {
    // Reset per frame so encoder state from an earlier frame does not carry over.
    escape_encoder_reset(usbp->encoder);
    trxbuf* chunk = trxbuf_alloc(USB_PROTOCOL_ENCODER_CHUNK);
    if (chunk == NULL)
        return ERR_LOW_MEM;
    trxbuf_list_attach_tail(queue, chunk);
    // Each pass moves frame bytes into the last chunk; ERR_BUFFER_OVERRUN means that chunk is
    // full, so a fresh one is queued and the loop goes on. Once frame is empty the eof step writes
    // the end mark. On any return, chunks already queued stay in *queue for the caller to free.
    for (;;) {
        const int res = trxbuf_size(frame) > 0 ? escape_encoder_process(usbp->encoder, frame, chunk)
                                               : escape_encoder_eof(usbp->encoder, chunk);
        if (res == ERR_BUFFER_OVERRUN) {
            chunk = trxbuf_alloc(USB_PROTOCOL_ENCODER_CHUNK);
            if (chunk == NULL)
                return ERR_LOW_MEM;
            trxbuf_list_attach_tail(queue, chunk);
        } else if (res != ERR_OK) {
            return res;
        }
    }
}

// Hands the chunks to the device front to back; stops at the first failure.
int send_queue(usb_protocol* usbp, trxbuf** queue) {
    while (*queue != NULL) {
        // Detaching first means that after a failure only chunks not yet given to usb_serial_write
        // remain in the queue.
        const int res = usb_serial_write(usbp->serial, trxbuf_list_detach_head(queue));
        if (res != ERR_OK)
            return res;
    }
    return ERR_OK;
}

// Feeds rx_curbuf to the decoder.  Returns true on success (frame still
// incomplete, or complete and accepted), false when the frame is broken.
bool usb_protocol_decode_rx_curbuf(usb_protocol* usbp) {
    const int res = escape_decoder_process(usbp->decoder, usbp->rx_curbuf, usbp->rx_incomplete_packet);
    // All input consumed without an end mark: the frame is still being assembled.
    if (res == ERR_OK && !escape_decoder_test_eof(usbp->decoder))
        return true;
    // An end mark was reached, so the assembled bytes form a whole frame and are checked in place.
    if (res == ERR_OK || res == ERR_EOF)
        return usb_protocol_strip_header(usbp->rx_incomplete_packet) == ERR_OK;
    return false;   // overlong frame or bad escape sequence
}

// Replaces the spent chunk with a fresh read; a read that brings nothing
// leaves rx_curbuf null.
int refill_rx_curbuf(usb_protocol* usbp) {
    // The old chunk has been fully decoded by now, so it is freed before the read replaces it.
    trxbuf_free(usbp->rx_curbuf);
    usbp->rx_curbuf = NULL;
    return usb_serial_read(usbp->serial, &usbp->rx_curbuf);
}

}  // namespace

// Missing members are reported first; then each present member's own structure is checked, nulls
// skipped.
void verify_usb_protocol(const usb_protocol* p) {
    DBG_VERIFY((p->rx_incomplete_packet) != NULL);
    DBG_VERIFY((p->encoder) != NULL);
    DBG_VERIFY((p->decoder) != NULL);
    DBG_VERIFY((p->serial) != NULL);
    dbg_trace_push(__FILE__, __LINE__);
    if (p->rx_curbuf != NULL)
        verify_trxbuf(p->rx_curbuf);
    if (p->rx_incomplete_packet != NULL)
        verify_trxbuf(p->rx_incomplete_packet);
    if (p->encoder != NULL)
        verify_escape_encoder(p->encoder);
    if (p->decoder != NULL)
        verify_escape_decoder(p->decoder);
    if (p->serial != NULL)
        verify_usb_serial(p->serial);
    dbg_trace_pop(NULL, NULL);
}

int usb_protocol_packet_length(int len) {
    // Rounds header plus data up to the TEA block size: len 1 gives (1+64+7)/8*8 = 72, len 10
    // gives 80, len 64 gives 128.
    return (len + USB_PROTOCOL_HEADER_LENGTH + TEA_BLOCK_SIZE - 1) / TEA_BLOCK_SIZE * TEA_BLOCK_SIZE;
}

usb_protocol* usb_protocol_alloc(usb_serial* serial) {
    // calloc leaves rx_curbuf null, which usb_protocol_read takes as no pending input. If any
    // owned part fails, the parts already made are freed; serial is not, as the record does not
    // own it.
    usb_protocol* usbp = static_cast<usb_protocol*>(std::calloc(1, sizeof(usb_protocol)));
    if (usbp == NULL)
        return NULL;
    usbp->serial = serial;
    usbp->rx_incomplete_packet = trxbuf_alloc(USB_PROTOCOL_MAX_PACKET_LENGTH);
    usbp->encoder = escape_encoder_alloc();
    usbp->decoder = escape_decoder_alloc();
    if (usbp->rx_incomplete_packet == NULL || usbp->encoder == NULL || usbp->decoder == NULL) {
        if (usbp->rx_incomplete_packet != NULL)
            trxbuf_free(usbp->rx_incomplete_packet);
        if (usbp->encoder != NULL)
            escape_encoder_free(usbp->encoder);
        if (usbp->decoder != NULL)
            escape_decoder_free(usbp->decoder);
        std::free(usbp);
        return NULL;
    }
    return usbp;
}

void usb_protocol_free(usb_protocol* usbp) {
    DBG_CHECK_OBJECT(verify_usb_protocol, usbp);
    DBG_OBJECT_RELEASE(usbp);
    if (usbp == NULL)
        return;
    trxbuf_free(usbp->rx_incomplete_packet);
    if (usbp->rx_curbuf != NULL)
        trxbuf_free(usbp->rx_curbuf);
    escape_encoder_free(usbp->encoder);
    escape_decoder_free(usbp->decoder);
    std::free(usbp);
}

trxbuf* usb_protocol_build_packet(const uint8_t* data, int len) {
    DBG_ASSERT(data != NULL);
    DBG_ASSERT(len > 0 && len <= USB_PROTOCOL_MAX_DATA_LENGTH);
    const int packet_length = usb_protocol_packet_length(len);
    trxbuf* packet = trxbuf_alloc(packet_length);
    if (packet == NULL)
        return NULL;
    // Zero-filled so the CRC field, header pad and tail padding are all zero when the CRC is
    // computed; strip_header zeroes the field again before its check.
    uint8_t frame[USB_PROTOCOL_MAX_PACKET_LENGTH] = {};
    frame[0] = uint8_t(len);
    for (int i = 0; i < len; i++)
        frame[USB_PROTOCOL_HEADER_LENGTH + i] = data[i];
    // The full padded length goes in, 80 bytes for len 10, so the CRC and the cipher cover the
    // padding too.
    trxbuf_put(packet, frame, packet_length);
    uint8_t crc[HEADER_CRC_SIZE];
    store_le32(crc, trxbuf_peek_crc32(packet));
    trxbuf_poke(packet, HEADER_CRC_OFFSET, crc, HEADER_CRC_SIZE);
    const int res = trxbuf_encrypt(packet, usb_protocol_tea_key);
    DBG_ASSERT(res == packet_length);
    return packet;
}

int usb_protocol_strip_header(trxbuf* packet) {
    DBG_CHECK_OBJECT(verify_trxbuf, packet);
    if (!DBG_OBJECT_OK(packet))
        return ERR_INVALID_ARG;
    const int length = trxbuf_size(packet);
    if (!valid_frame_length(length))
        return ERR_UNKNOWN;
    // Deciphering only after the length check keeps a malformed length from reaching the cipher's
    // assertion. A rejected frame is left deciphered; the caller drops it.
    trxbuf_decrypt(packet, usb_protocol_tea_key);
    usb_protocol_packet header;
    trxbuf_peek(packet, 0, reinterpret_cast<uint8_t*>(&header), USB_PROTOCOL_HEADER_LENGTH);
    const int n = header.data_length;
    // data_length must agree with the received size: n = 10 needs exactly 80 bytes, so an 88-byte
    // frame with n = 10 is rejected.
    if (n < 1 || n > USB_PROTOCOL_MAX_DATA_LENGTH || usb_protocol_packet_length(n) != length)
        return ERR_UNKNOWN;
    uint8_t crc_field[HEADER_CRC_SIZE];
    trxbuf_peek(packet, HEADER_CRC_OFFSET, crc_field, HEADER_CRC_SIZE);
    const uint8_t zero[HEADER_CRC_SIZE] = {};
    // The sender computed the CRC over a zero field, so the field is zeroed before recomputing.
    trxbuf_poke(packet, HEADER_CRC_OFFSET, zero, HEADER_CRC_SIZE);
    if (trxbuf_peek_crc32(packet) != load_le32(crc_field))
        return ERR_UNKNOWN;
    trxbuf_eat_head(packet, USB_PROTOCOL_HEADER_LENGTH);
    // Drops the padding: for n = 10 and length 80, 80 - 64 - 10 = 6 bytes.
    trxbuf_eat_tail(packet, length - USB_PROTOCOL_HEADER_LENGTH - n);
    return ERR_OK;
}

int usb_protocol_write(usb_protocol* usbp, const uint8_t* data, int len) {
    DBG_CHECK_OBJECT(verify_usb_protocol, usbp);
    if (!DBG_OBJECT_OK(usbp))
        return ERR_INVALID_ARG;
    if (!DBG_VERIFY(data != NULL) || !DBG_VERIFY(len > 0) || !DBG_VERIFY(len <= USB_PROTOCOL_MAX_DATA_LENGTH))
        return ERR_INVALID_ARG;
    trxbuf* frame = usb_protocol_build_packet(data, len);
    if (frame == NULL)
        return ERR_UNKNOWN;
    trxbuf* queue = NULL;
    int res = encode_frame(usbp, frame, &queue);
    // ERR_EOF means the whole frame, end mark included, is queued; any other result skips sending.
    if (res == ERR_EOF)
        res = send_queue(usbp, &queue);
    trxbuf_free(frame);
    // Frees chunks left after an encoding or sending failure; after a full send the queue is
    // already empty.
    trxbuf_list_free(&queue);
    return res == ERR_OK ? len : res;
}

int usb_protocol_read(usb_protocol* usbp, uint8_t* data, int len) {
    DBG_CHECK_OBJECT(verify_usb_protocol, usbp);
    if (!DBG_OBJECT_OK(usbp))
        return ERR_INVALID_ARG;
    if (!DBG_VERIFY(data != NULL) || !DBG_VERIFY(len > 0))
        return ERR_INVALID_ARG;
    // The first read happens lazily; a read that brings nothing leaves rx_curbuf null and the loop
    // returns 0.
    if (usbp->rx_curbuf == NULL) {
        const int res = usb_serial_read(usbp->serial, &usbp->rx_curbuf);
        if (res < 0)
            return res;
    }
    for (;;) {
        // Checked first so a frame completed in an earlier call, or earlier in this one, is
        // delivered before more input is decoded.
        if (escape_decoder_test_eof(usbp->decoder)) {
            // The decoder stops at an end mark only for an accepted frame:
            // a rejected one is dropped (and the decoder reset) at once.
            DBG_ASSERT(trxbuf_size(usbp->rx_incomplete_packet) <= len);
            const int n = trxbuf_get(usbp->rx_incomplete_packet, data, len);
            // Resetting the decoder clears its end-of-frame state, so decoding starts a new frame.
            usb_protocol_drop_rx_incomplete_packet(usbp);
            return n;
        }
        if (usbp->rx_curbuf == NULL)
            return 0;
        if (!usb_protocol_decode_rx_curbuf(usbp))
            usb_protocol_drop_rx_incomplete_packet(usbp);
        // Bytes after an end mark stay in rx_curbuf and begin the next frame, so they are decoded
        // before anything new is read.
        if (trxbuf_size(usbp->rx_curbuf) > 0)
            continue;
        const int res = refill_rx_curbuf(usbp);
        if (res < 0)
            return res;
    }
}

int usb_protocol_push_eof(usb_protocol* usbp) {
    DBG_CHECK_OBJECT(verify_usb_protocol, usbp);
    if (!DBG_OBJECT_OK(usbp))
        return ERR_INVALID_ARG;
    trxbuf* eof = trxbuf_alloc(USB_PROTOCOL_EOF_BUFFER);
    if (eof == NULL)
        return ERR_LOW_MEM;
    // A fresh 10-byte buffer has room for one byte, so the putchar result is not checked.
    trxbuf_putchar(eof, END_OF_FRAME);
    return usb_serial_write(usbp->serial, eof);
}

int usb_protocol_flush_input(usb_protocol* usbp) {
    return usb_protocol_flush_input_after(usbp, USB_PROTOCOL_FLUSH_WAIT_MS);
}

int usb_protocol_flush_input_after(usb_protocol* usbp, int wait_ms) {
    DBG_CHECK_OBJECT(verify_usb_protocol, usbp);
    if (!DBG_OBJECT_OK(usbp))
        return ERR_INVALID_ARG;
    if (wait_ms > 0) {
        // Splits milliseconds into seconds and nanoseconds: 1500 ms gives {1, 500000000}. The wait
        // lets bytes already in flight arrive before they are discarded.
        timespec ts = {time_t(wait_ms / 1000), long(wait_ms % 1000) * 1000000L};
        nanosleep(&ts, NULL);
    }
    for (;;) {
        trxbuf* chunk = NULL;
        // Reads until one brings no chunk and returns that read's result, so a read error also
        // ends the loop.
        const int res = usb_serial_read(usbp->serial, &chunk);
        if (chunk == NULL)
            return res;
        trxbuf_free(chunk);
    }
}
