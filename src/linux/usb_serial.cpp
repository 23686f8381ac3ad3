#include "linux/usb_serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "debug.h"

namespace {

// How long a write waits for a device that takes nothing before it gives
// up; a board that stops reading must not hang the sender for ever.
const int USB_SERIAL_WRITE_WAIT_MS = 2000;

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void sleep_ms(long long ms) {
    if (ms <= 0)
        return;
    timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Polls for events until the deadline; retried on EINTR.  Returns the
// revents seen, or 0 on time-out.
short wait_events(int fd, short events, long long deadline) {
    for (;;) {
        const long long left = deadline - now_ms();
        pollfd p = {fd, events, 0};
        const int r = poll(&p, 1, left > 0 ? int(left) : 0);
        if (r > 0)
            return p.revents;
        if (r == 0 || errno != EINTR)
            return 0;
    }
}

// Hands one chunk to the device, following up what a write call took only
// in part, waiting for writability instead of spinning on EAGAIN.
int write_chunk(int fd, const uint8_t* data, int len) {
    const long long deadline = now_ms() + USB_SERIAL_WRITE_WAIT_MS;
    int done = 0;
    while (done < len) {
        const ssize_t n = write(fd, data + done, size_t(len - done));
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return ERR_UNKNOWN;
        const short ev = wait_events(fd, POLLOUT, deadline);
        if ((ev & POLLOUT) == 0)
            return ERR_UNKNOWN;   // time-out, hang-up or error
    }
    return ERR_OK;
}

}  // namespace

void verify_usb_serial(const usb_serial* p) {
    DBG_VERIFY(p->fd >= 0);
}

int usb_serial_startup() { return ERR_OK; }

int usb_serial_is_configured() { return 1; }

usb_serial* usb_serial_alloc(const char* dev) {
    if (!DBG_VERIFY(dev != NULL))
        return NULL;
    usb_serial* ser = static_cast<usb_serial*>(std::malloc(sizeof(usb_serial)));
    if (ser == NULL)
        return NULL;
    ser->fd = open(dev, O_RDWR | O_NONBLOCK);
    if (ser->fd < 0) {
        std::free(ser);
        return NULL;
    }
    usb_serial_flush(ser);
    return ser;
}

usb_serial* usb_serial_alloc_fd(int fd) {
    if (!DBG_VERIFY(fd > 0))
        return NULL;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return NULL;
    usb_serial* ser = static_cast<usb_serial*>(std::malloc(sizeof(usb_serial)));
    if (ser == NULL)
        return NULL;
    ser->fd = fd;
    return ser;
}

void usb_serial_flush(usb_serial* ser) {
    DBG_CHECK_OBJECT(verify_usb_serial, ser);
    if (!DBG_OBJECT_OK(ser))
        return;
    termios tio;
    tcgetattr(ser->fd, &tio);
    cfmakeraw(&tio);
    tio.c_iflag = 0;   // no input translation, no software flow control
    tio.c_oflag = 0;   // no output processing
    tio.c_lflag = 0;   // no echo, no line editing, no signals
    // Keep only the baud rate; 8 data bits, receiver on, modem lines
    // ignored: no parity, one stop bit, no hardware flow control.
    tio.c_cflag &= CBAUD | CBAUDEX | CIBAUD;
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;    // irrelevant while non-blocking; a blocking read
    tio.c_cc[VTIME] = 0;   // would return as soon as one byte is there
    tcsetattr(ser->fd, TCSANOW, &tio);
    tcflush(ser->fd, TCIOFLUSH);
    uint8_t junk[USB_SERIAL_READ_CHUNK];
    while (read(ser->fd, junk, sizeof junk) > 0) {
    }
}

void usb_serial_free(usb_serial* ser) {
    DBG_CHECK_OBJECT(verify_usb_serial, ser);
    DBG_OBJECT_RELEASE(ser);
    if (ser == NULL)
        return;
    DBG_ASSERT(ser->fd != 0);
    if (ser->fd >= 0)
        close(ser->fd);
    std::free(ser);
}

int usb_serial_read(usb_serial* ser, trxbuf** out) {
    DBG_CHECK_OBJECT(verify_usb_serial, ser);
    if (!DBG_OBJECT_OK(ser) || !DBG_VERIFY(out != NULL))
        return ERR_INVALID_ARG;
    *out = NULL;
    trxbuf* chunk = trxbuf_alloc(USB_SERIAL_READ_CHUNK);
    if (chunk == NULL)
        return ERR_LOW_MEM;
    const ssize_t n = read(ser->fd, trxbuf_ptr(chunk), USB_SERIAL_READ_CHUNK);
    if (n > 0) {
        trxbuf_set_tail(chunk, int(n));
        *out = chunk;
        return ERR_OK;
    }
    trxbuf_free(chunk);
    if (n == 0 || errno == EAGAIN || errno == EINTR)
        return ERR_OK;
    return ERR_UNKNOWN;
}

int usb_serial_write(usb_serial* ser, trxbuf* trb) {
    DBG_CHECK_OBJECT(verify_usb_serial, ser);
    if (!DBG_OBJECT_OK(ser) || !DBG_VERIFY(trb != NULL)) {
        if (trb != NULL)
            trxbuf_free(trb);
        return ERR_INVALID_ARG;
    }
    int res = ERR_OK;
    uint8_t chunk[USB_SERIAL_WRITE_CHUNK];
    while (res == ERR_OK && trxbuf_size(trb) > 0) {
        const int len = trxbuf_get(trb, chunk, USB_SERIAL_WRITE_CHUNK);
        res = write_chunk(ser->fd, chunk, len);
    }
    trxbuf_free(trb);
    return res;
}

int usb_serial_wait_readable(usb_serial* ser, int timeout_ms) {
    DBG_CHECK_OBJECT(verify_usb_serial, ser);
    if (!DBG_OBJECT_OK(ser))
        return ERR_INVALID_ARG;
    const long long deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    const short ev = wait_events(ser->fd, POLLIN, deadline);
    if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
        // A hung-up or failed device stays so: waking early would only turn
        // the caller's slots into a busy loop.
        sleep_ms(deadline - now_ms());
        return 0;
    }
    return (ev & POLLIN) ? 1 : 0;
}
