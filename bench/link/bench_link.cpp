// The board link's costs: coding one 64-byte packet to line bytes and back,
// the pseudo-terminal's own round trip (the floor), and one ExchangePacket
// against a peer that answers at once.  The exchange should stay within a
// few times the floor: a receive that sleeps whole 50 ms slots would not.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "LinkPeer.h"
#include "UsbProtocol/UsbProtocol.h"
#include "debug.h"
#include "escape_decoder.h"
#include "escape_encoder.h"
#include "usb_protocol.h"

namespace {

using linkpeer::Bytes;

const int PACKET = USB_PROTOCOL_MAX_DATA_LENGTH;
const int LINE_MAX = 2 * USB_PROTOCOL_MAX_PACKET_LENGTH + 1;   // 257

Bytes samplePacket() {
    Bytes p(PACKET);
    for (int i = 0; i < PACKET; i++)
        p[size_t(i)] = uint8_t(i * 29 + 0x0D);
    return p;
}

void BM_FrameEncode(benchmark::State& state) {
    const Bytes data = samplePacket();
    escape_encoder* enc = escape_encoder_alloc();
    trxbuf* line = trxbuf_alloc(LINE_MAX);
    for (auto _ : state) {
        trxbuf* frame = usb_protocol_build_packet(data.data(), PACKET);
        trxbuf_reset(line);
        escape_encoder_reset(enc);
        escape_encoder_process(enc, frame, line);
        escape_encoder_eof(enc, line);
        benchmark::DoNotOptimize(trxbuf_size(line));
        trxbuf_free(frame);
    }
    trxbuf_free(line);
    escape_encoder_free(enc);
}
BENCHMARK(BM_FrameEncode);

void BM_FrameDecode(benchmark::State& state) {
    const Bytes line = linkpeer::lineFrame(samplePacket());
    escape_decoder* dec = escape_decoder_alloc();
    trxbuf* in = trxbuf_alloc(LINE_MAX);
    trxbuf* frame = trxbuf_alloc(USB_PROTOCOL_MAX_PACKET_LENGTH);
    uint8_t out[PACKET];
    for (auto _ : state) {
        trxbuf_reset(in);
        trxbuf_put(in, line.data(), int(line.size()));
        trxbuf_reset(frame);
        escape_decoder_reset(dec);
        escape_decoder_process(dec, in, frame);
        if (usb_protocol_strip_header(frame) != ERR_OK)
            throw std::runtime_error("frame rejected");
        benchmark::DoNotOptimize(trxbuf_get(frame, out, PACKET));
    }
    trxbuf_free(frame);
    trxbuf_free(in);
    escape_decoder_free(dec);
}
BENCHMARK(BM_FrameDecode);

// Reads exactly n bytes from a non-blocking descriptor.
void readExactly(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 1000);
        const ssize_t r = read(fd, buf + got, n - got);
        if (r > 0)
            got += size_t(r);
    }
}

// Echoes whatever arrives on the board's side at once, raw: the other party
// of the floor, doing no more than the line itself needs.
class RawEcho {
public:
    explicit RawEcho(linkpeer::Pty& p) : pty(p) {
        if (pipe(stopPipe) != 0)
            throw std::runtime_error("pipe");
        worker = std::thread([this] { run(); });
    }
    ~RawEcho() {
        const char stop = 1;
        (void)!write(stopPipe[1], &stop, 1);
        worker.join();
        close(stopPipe[0]);
        close(stopPipe[1]);
    }

private:
    void run() {
        uint8_t buf[1024];
        for (;;) {
            pollfd p[2] = {{pty.master, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            poll(p, 2, -1);
            if (p[1].revents)
                return;
            const ssize_t n = read(pty.master, buf, sizeof buf);
            if (n > 0)
                pty.write(Bytes(buf, buf + n));
        }
    }
    linkpeer::Pty& pty;
    int stopPipe[2];
    std::thread worker;
};

// The floor: 257 bytes (the longest frame on the line) written on the
// kiosk's side, echoed raw by a thread on the board's side and read back;
// an exchange crosses the same pair twice with the same hand-offs.
void BM_PtyRoundTrip(benchmark::State& state) {
    linkpeer::Pty pty;
    usb_serial* serial = usb_serial_alloc(pty.slavePath.c_str());
    RawEcho echo(pty);
    const Bytes line(LINE_MAX, 0x5A);
    uint8_t buf[LINE_MAX];
    for (auto _ : state) {
        if (write(serial->fd, line.data(), line.size()) != ssize_t(line.size()))
            throw std::runtime_error("short write");
        readExactly(serial->fd, buf, line.size());
    }
    usb_serial_free(serial);
}
BENCHMARK(BM_PtyRoundTrip)->UseRealTime();

// The same in one thread, with no hand-off to another party: the bare
// cost of the pseudo-terminal, for comparison.
void BM_PtyRoundTripOneThread(benchmark::State& state) {
    linkpeer::Pty pty;
    usb_serial* serial = usb_serial_alloc(pty.slavePath.c_str());
    const Bytes line(LINE_MAX, 0x5A);
    uint8_t buf[LINE_MAX];
    for (auto _ : state) {
        if (write(serial->fd, line.data(), line.size()) != ssize_t(line.size()))
            throw std::runtime_error("short write");
        readExactly(pty.master, buf, line.size());
        pty.write(line);
        readExactly(serial->fd, buf, line.size());
    }
    usb_serial_free(serial);
}
BENCHMARK(BM_PtyRoundTripOneThread)->UseRealTime();

void BM_Exchange(benchmark::State& state) {
    linkpeer::Pty pty;
    CUsbProtocol::Timing timing;   // the real slots; only the connect settle time is cut
    timing.flushWaitMs = 10;
    CUsbProtocol link(pty.slavePath, timing);
    linkpeer::BoardPeer board(pty, [](const Bytes& request) { return request; });
    Bytes request = samplePacket();
    uint8_t answer[PACKET];
    for (auto _ : state) {
        uint16_t len = PACKET;
        link.ExchangePacket(request.data(), PACKET, answer, &len);
        benchmark::DoNotOptimize(len);
    }
}
BENCHMARK(BM_Exchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
