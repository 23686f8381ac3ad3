#pragma once
// usb_serial: the board's USB-serial device, raw and non-blocking.
//
// Reads never block: usb_serial_read returns at once with whatever is there.
// Writes wait (poll) for the device to take more and follow up chunks a
// write call took only in part, so a frame is never cut short.
//
// Results: 0 / ERR_INVALID_ARG / ERR_UNKNOWN (I/O failure) / ERR_LOW_MEM.
// Ownership: usb_serial_write takes the buffer it is given and frees it in
// every case; usb_serial_read hands a new buffer (or null) to the caller.

#include "trxbuf.h"

struct usb_serial {
    int fd;   // the open device; -1 before opening
};

enum {
    USB_SERIAL_READ_CHUNK = 100,    // bytes per read call
    USB_SERIAL_WRITE_CHUNK = 32,    // bytes per write call
};

void verify_usb_serial(const usb_serial* p);

// Start-up hook: nothing to do on this platform; 0.
int usb_serial_startup();
// Readiness hook: always 1 on this platform.
int usb_serial_is_configured();
// Opens dev read-write, non-blocking, in raw mode with pending input
// discarded; null when it cannot be opened.
usb_serial* usb_serial_alloc(const char* dev);
// Wraps a descriptor the caller opened itself (e.g. the master side of a
// pseudo-terminal, for the board's side of the link): makes it non-blocking
// and takes ownership; the terminal settings are left alone.  Null on failure.
usb_serial* usb_serial_alloc_fd(int fd);
// Raw mode (8N1, no flow control, baud rate kept) and discards pending input.
void usb_serial_flush(usb_serial* ser);
// Closes the descriptor and releases the record.
void usb_serial_free(usb_serial* ser);
// Reads once; *out becomes a new buffer holding the bytes, or null if none.
int usb_serial_read(usb_serial* ser, trxbuf** out);
// Writes every stored byte of trb and frees it.
int usb_serial_write(usb_serial* ser, trxbuf* trb);
// Waits at most timeout_ms for input: 1 readable, 0 not (time-out, hang-up
// or error: the wait is then still served in full), ERR_INVALID_ARG.
int usb_serial_wait_readable(usb_serial* ser, int timeout_ms);
