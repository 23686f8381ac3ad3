#pragma once
// usb_protocol: the framing layer.  One application packet of 1..64 bytes
// becomes one protected frame and back:
//
//   offset 0       data_length (1..64)
//   offset 1..4    CRC-32 of the whole frame with this field zero, LE
//   offset 5..63   zero
//   offset 64..    data, then zero padding to a multiple of 8 (72..128 bytes)
//
// The frame is TEA-enciphered in 8-byte blocks under usb_protocol_tea_key,
// escape-coded and followed by the end mark 0x0D (73..257 bytes on the line).
// Both directions use the same format, so the board's side of the link (the
// board simulator) uses this layer as it is, on a descriptor of its own
// (usb_serial_alloc_fd).
//
// Non-blocking: a read returns at once; completing a frame may take several
// reads; waiting and retrying belong to the caller.  Malformed frames (bad
// length, bad CRC, bad escape, overlong, cut short) are discarded silently
// and reading goes on with the following bytes.
//
// Results: a count, 0 (no complete frame yet), or a negative result code.
// Ownership: the record owns its buffers, encoder and decoder, not serial.

#include <cstdint>

#include "escape_decoder.h"
#include "escape_encoder.h"
#include "linux/usb_serial.h"
#include "trxbuf.h"

enum {
    USB_PROTOCOL_HEADER_LENGTH = 64,     // header bytes before the data
    USB_PROTOCOL_MAX_DATA_LENGTH = 64,   // largest application packet
    USB_PROTOCOL_MAX_PACKET_LENGTH = USB_PROTOCOL_HEADER_LENGTH + USB_PROTOCOL_MAX_DATA_LENGTH,
    USB_PROTOCOL_ENCODER_CHUNK = 32,     // bytes per encoder output buffer
    USB_PROTOCOL_FLUSH_WAIT_MS = 500,    // settle time before discarding input
    USB_PROTOCOL_EOF_BUFFER = 10,        // buffer that carries a lone end mark
};

// The header as it lies in a frame (little-endian, no gaps).
#pragma pack(push, 1)
struct usb_protocol_packet {
    uint8_t data_length;
    uint32_t crc;
    uint8_t pad[59];
};
#pragma pack(pop)
static_assert(sizeof(usb_protocol_packet) == USB_PROTOCOL_HEADER_LENGTH, "header is 64 bytes");

// The link's TEA key, set at build time (CMake cache variable Z7_LINK_TEA_KEY);
// it must equal the key in the board's firmware.
extern const uint32_t usb_protocol_tea_key[4];

struct usb_protocol {
    trxbuf* rx_curbuf;              // raw received bytes not yet decoded, or null
    trxbuf* rx_incomplete_packet;   // decoded bytes of the frame being assembled
    escape_encoder* encoder;
    escape_decoder* decoder;
    usb_serial* serial;             // the device; not owned
};

void verify_usb_protocol(const usb_protocol* p);

// New framing layer over serial, or null.
usb_protocol* usb_protocol_alloc(usb_serial* serial);
void usb_protocol_free(usb_protocol* usbp);
// Sends one frame carrying len (1..64) bytes; returns len or a code.
int usb_protocol_write(usb_protocol* usbp, const uint8_t* data, int len);
// Delivers the data of the next complete valid frame into data (capacity
// len >= the frame's data); returns its length, 0 if none yet, or a code.
int usb_protocol_read(usb_protocol* usbp, uint8_t* data, int len);
// Sends a lone end mark.
int usb_protocol_push_eof(usb_protocol* usbp);
// Waits USB_PROTOCOL_FLUSH_WAIT_MS, then reads and discards pending input.
int usb_protocol_flush_input(usb_protocol* usbp);
// The same with a chosen wait (tests).
int usb_protocol_flush_input_after(usb_protocol* usbp, int wait_ms);

// Steps of the above, open for tests and the fuzzers.
// Data -> enciphered frame (a new buffer of the frame length), or null.
trxbuf* usb_protocol_build_packet(const uint8_t* data, int len);
// Checks and strips a decoded frame in place, leaving only its data:
// 0 accepted, ERR_UNKNOWN rejected.
int usb_protocol_strip_header(trxbuf* packet);
// Length of the frame (before escape coding) that carries len data bytes.
int usb_protocol_packet_length(int len);
