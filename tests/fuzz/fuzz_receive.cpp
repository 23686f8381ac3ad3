// Receive path: arbitrary bytes, cut into arbitrary chunks, arrive through a
// real descriptor and go through usb_protocol_read (escape decoding, frame
// assembly, checks).  Whatever arrives, a read gives 0 or one frame's data
// of 1..64 bytes, and never fails on a healthy descriptor.
//
// Input: byte 0 chooses the chunk sizes, the rest is the line.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "usb_protocol.h"

namespace {
const size_t LARGEST_CHUNK = 300;   // more than one serial read chunk
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t plan = data[0];
    data++;
    size--;
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    usb_serial* serial = usb_serial_alloc_fd(fds[0]);
    usb_protocol* usbp = usb_protocol_alloc(serial);
    if (serial == nullptr || usbp == nullptr)
        abort();
    size_t offset = 0;
    for (unsigned i = 0; offset < size; i++) {
        size_t n = (plan * (i + 7u) + i * i) % LARGEST_CHUNK + 1;
        if (n > size - offset)
            n = size - offset;
        if (write(fds[1], data + offset, n) != ssize_t(n))
            abort();
        offset += n;
        for (;;) {
            uint8_t out[USB_PROTOCOL_MAX_DATA_LENGTH];
            const int r = usb_protocol_read(usbp, out, sizeof out);
            if (r < 0 || r > USB_PROTOCOL_MAX_DATA_LENGTH)
                abort();
            if (r == 0)
                break;
        }
    }
    usb_protocol_free(usbp);
    usb_serial_free(serial);
    close(fds[1]);
    return 0;
}
