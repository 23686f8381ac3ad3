// Serial device and framing over real pseudo-terminals, against the test
// peer's own frame format.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "LinkPeer.h"
#include "debug.h"
#include "usb_protocol.h"

namespace {

using linkpeer::Bytes;

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i * 13);   // passes 0x0D and 0x40 on the way
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A line frame with a hand-made header: the checks after the one under
// test all pass (the CRC is made over the frame as given).
Bytes lineWithHeader(const Bytes& data, uint8_t lengthByte, size_t frameLength, bool fixCrc = true) {
    Bytes frame(frameLength, 0);
    frame[0] = lengthByte;
    std::copy(data.begin(), data.end(), frame.begin() + 64);
    if (fixCrc) {
        const uint32_t crc = linkpeer::crc32(frame);
        for (int i = 0; i < 4; i++)
            frame[1 + i] = uint8_t(crc >> (8 * i));
    }
    Bytes line = linkpeer::escape(linkpeer::encipher(frame));
    line.push_back(0x0D);
    return line;
}

class Framing : public testing::Test {
protected:
    void SetUp() override {
        serial = usb_serial_alloc(pty.slavePath.c_str());
        ASSERT_NE(serial, nullptr);
        usbp = usb_protocol_alloc(serial);
        ASSERT_NE(usbp, nullptr);
    }
    void TearDown() override {
        usb_protocol_free(usbp);
        usb_serial_free(serial);
    }

    // Reads until a frame arrives or timeoutMs passes; the frame's data.
    Bytes readFrame(int timeoutMs = 1000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        uint8_t data[USB_PROTOCOL_MAX_DATA_LENGTH];
        while (std::chrono::steady_clock::now() < deadline) {
            const int r = usb_protocol_read(usbp, data, sizeof data);
            EXPECT_GE(r, 0);
            if (r != 0)
                return Bytes(data, data + (r > 0 ? r : 0));
            usb_serial_wait_readable(serial, 10);
        }
        return Bytes();
    }

    // What the code under test sent, split into the peer's frames.
    std::vector<Bytes> sentFrames(size_t lineBytes) {
        return reader.feed(pty.readAtLeast(lineBytes, 1000));
    }

    linkpeer::Pty pty;
    linkpeer::FrameReader reader;
    usb_serial* serial = nullptr;
    usb_protocol* usbp = nullptr;
};

TEST_F(Framing, OneDataByteMakesA72ByteFrame) {
    ASSERT_EQ(usb_protocol_write(usbp, Bytes{0x5A}.data(), 1), 1);
    Bytes line = pty.readFor(200);
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), 0x0D);
    line.pop_back();
    Bytes frame;
    for (size_t i = 0; i < line.size(); i++)   // unescape by hand
        frame.push_back(line[i] != 0x40 ? line[i] : (line[++i] == 0xCD ? 0x0D : 0x40));
    ASSERT_EQ(frame.size(), 72u);
    frame = linkpeer::decipher(frame);
    EXPECT_EQ(frame[0], 1);
    EXPECT_EQ(Bytes(frame.begin() + 5, frame.begin() + 64), Bytes(59, 0));
    EXPECT_EQ(frame[64], 0x5A);
    EXPECT_EQ(Bytes(frame.begin() + 65, frame.end()), Bytes(7, 0));
    const uint32_t sent = frame[1] | frame[2] << 8 | frame[3] << 16 | uint32_t(frame[4]) << 24;
    std::fill(frame.begin() + 1, frame.begin() + 5, 0);
    EXPECT_EQ(sent, linkpeer::crc32(frame));
}

TEST_F(Framing, SentFramesDecodeOnTheBoardSide) {
    for (size_t len : {1u, 7u, 8u, 9u, 63u, 64u}) {
        SCOPED_TRACE(len);
        const Bytes data = pattern(len, uint8_t(len));
        ASSERT_EQ(usb_protocol_write(usbp, data.data(), int(len)), int(len));
        const size_t frameLength = (len + 64 + 7) / 8 * 8;
        const std::vector<Bytes> frames = sentFrames(frameLength + 1);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], data);
    }
    EXPECT_EQ(reader.rejected, 0);
}

TEST_F(Framing, SendRefusesBadLengthsAndWritesNothing) {
    testing::internal::CaptureStderr();
    const Bytes big(65, 1);
    EXPECT_EQ(usb_protocol_write(usbp, big.data(), 65), ERR_INVALID_ARG);
    EXPECT_EQ(usb_protocol_write(usbp, big.data(), 0), ERR_INVALID_ARG);
    EXPECT_EQ(usb_protocol_write(usbp, nullptr, 1), ERR_INVALID_ARG);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("verify failed 'len <= USB_PROTOCOL_MAX_DATA_LENGTH'"), std::string::npos) << err;
    EXPECT_TRUE(pty.readFor(50).empty());
}

TEST_F(Framing, BuiltFrameStripsBackToItsData) {
    for (int len : {1, 33, 64}) {
        SCOPED_TRACE(len);
        const Bytes data = pattern(size_t(len), 3);
        trxbuf* frame = usb_protocol_build_packet(data.data(), len);
        ASSERT_EQ(trxbuf_size(frame), usb_protocol_packet_length(len));
        Bytes raw(trxbuf_size(frame));
        trxbuf_peek(frame, 0, raw.data(), int(raw.size()));
        EXPECT_EQ(raw, linkpeer::encipher(linkpeer::plainFrame(data)));
        ASSERT_EQ(usb_protocol_strip_header(frame), ERR_OK);
        Bytes out(trxbuf_size(frame));
        trxbuf_get(frame, out.data(), int(out.size()));
        EXPECT_EQ(out, data);
        trxbuf_free(frame);
    }
}

TEST_F(Framing, ReceivesAFrameOfEverySize) {
    for (size_t len : {1u, 8u, 57u, 64u}) {
        SCOPED_TRACE(len);
        const Bytes data = pattern(len, 0x40);
        pty.write(linkpeer::lineFrame(data));
        EXPECT_EQ(readFrame(), data);
    }
}

// Every malformed input is discarded and the valid frame behind it arrives.
TEST_F(Framing, MalformedFramesAreDiscarded) {
    const Bytes data = pattern(20, 1);
    const Bytes good = linkpeer::lineFrame({0x77, 0x66});
    Bytes cut = linkpeer::lineFrame(data);
    cut.resize(cut.size() / 2);
    struct Case { const char* why; Bytes line; };
    const Case cases[] = {
        {"length byte 0", lineWithHeader(data, 0, 88)},
        {"length byte 65", lineWithHeader(data, 65, 128)},
        {"length byte does not fit the frame length", lineWithHeader(data, 9, 88)},
        {"bad CRC", lineWithHeader(data, 20, 88, false)},
        {"frame shorter than a header", lineWithHeader({}, 1, 56)},
        {"frame of 136 bytes", lineWithHeader(data, 64, 136)},
        {"not a multiple of 8", concat({linkpeer::escape(Bytes(75, 1)), {0x0D}})},
        {"bad escape sequence", concat({Bytes{0x01, 0x40, 0x41}, linkpeer::escape(Bytes(70, 2)), {0x0D}})},
        {"escape right before the end mark", concat({Bytes(71, 3), {0x40, 0x0D}})},
        {"lone end marks", {0x0D, 0x0D, 0x0D}},
        {"garbage ended by an end mark", concat({pattern(40, 0x11), {0x0D}})},
        {"a frame cut short, then an end mark", concat({cut, {0x0D}})},
        {"300 bytes without an end mark, then one", concat({Bytes(300, 0x22), {0x0D}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        pty.write(concat({c.line, good}));
        EXPECT_EQ(readFrame(), (Bytes{0x77, 0x66}));
    }
}

// A flipped bit anywhere in a frame (its end mark aside, which would join it
// to the next frame) makes it fail a check; the next frame still arrives.
TEST_F(Framing, AnyFlippedBitIsCaught) {
    const Bytes line = linkpeer::lineFrame(pattern(64, 0x0D));
    const Bytes good = linkpeer::lineFrame({0x42});
    Bytes all;
    for (size_t i = 0; i + 1 < line.size(); i++) {
        for (int bit = 0; bit < 8; bit++) {
            Bytes bad = line;
            bad[i] ^= uint8_t(1 << bit);
            all.insert(all.end(), bad.begin(), bad.end());
            all.insert(all.end(), good.begin(), good.end());
        }
    }
    std::thread writer([&] { pty.write(all); });
    int delivered = 0;
    for (;;) {
        const Bytes got = readFrame(300);
        if (got.empty())
            break;
        ASSERT_EQ(got, Bytes{0x42}) << "a corrupted frame was accepted";
        delivered++;
    }
    writer.join();
    // A flip that makes an end mark cuts the bad frame in two, one that
    // makes an escape byte swallows the byte after it: the valid frame
    // behind is intact either way.
    EXPECT_EQ(delivered, int((line.size() - 1) * 8));
}

TEST_F(Framing, FrameArrivingOneByteAtATimeIsDeliveredOnce) {
    const Bytes data = pattern(30, 0x3F);
    const Bytes line = linkpeer::lineFrame(data);
    uint8_t out[64];
    for (size_t i = 0; i < line.size(); i++) {
        SCOPED_TRACE(i);
        pty.write({line[i]});
        usb_serial_wait_readable(serial, 200);
        const int r = usb_protocol_read(usbp, out, sizeof out);
        if (i + 1 < line.size()) {
            ASSERT_EQ(r, 0);
        } else {
            ASSERT_EQ(r, 30);
            EXPECT_EQ(Bytes(out, out + r), data);
        }
    }
    EXPECT_EQ(usb_protocol_read(usbp, out, sizeof out), 0);
}

TEST_F(Framing, TwoFramesInOneChunkComeOutOneByOne) {
    pty.write(concat({linkpeer::lineFrame({1}), {0x0D}, linkpeer::lineFrame({2, 2})}));
    EXPECT_EQ(readFrame(), Bytes{1});
    ASSERT_NE(usbp->rx_curbuf, nullptr);   // the second is already here
    uint8_t out[64];
    EXPECT_EQ(usb_protocol_read(usbp, out, sizeof out), 2);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{2, 2}));
}

TEST_F(Framing, PushEofSendsALoneEndMarkAndFlushDiscardsInput) {
    EXPECT_EQ(usb_protocol_push_eof(usbp), ERR_OK);
    EXPECT_EQ(pty.readFor(100), Bytes{0x0D});
    pty.write(pattern(250, 0));
    EXPECT_EQ(usb_protocol_flush_input_after(usbp, 50), ERR_OK);
    pty.write(linkpeer::lineFrame({9}));
    EXPECT_EQ(readFrame(), Bytes{9});
}

// A slow reader: the device takes only part of a chunk now and then, and
// the writer has to wait; every frame must still arrive whole.
TEST_F(Framing, FramesSurviveAFullDevice) {
    const int frames = 400;   // ~56 KB on the line; the pty holds ~17 KB
    std::thread writer([&] {
        for (int i = 0; i < frames; i++) {
            const Bytes data = pattern(64, uint8_t(i));
            EXPECT_EQ(usb_protocol_write(usbp, data.data(), 64), 64);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<Bytes> got;
    while (got.size() < size_t(frames)) {
        const Bytes chunk = pty.readFor(50);
        if (chunk.empty())
            break;
        for (const Bytes& f : reader.feed(chunk))
            got.push_back(f);
    }
    writer.join();
    ASSERT_EQ(got.size(), size_t(frames));
    for (int i = 0; i < frames; i++)
        EXPECT_EQ(got[size_t(i)], pattern(64, uint8_t(i))) << i;
    EXPECT_EQ(reader.rejected, 0);
}

TEST_F(Framing, WriteToADeviceThatTakesNothingFailsInTime) {
    const Bytes data = pattern(64, 0);
    const auto start = std::chrono::steady_clock::now();
    int r = 0;
    for (int i = 0; i < 1000 && r >= 0; i++)   // fills the pty, then waits
        r = usb_protocol_write(usbp, data.data(), 64);
    EXPECT_EQ(r, ERR_UNKNOWN);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SerialDevice, MissingNodeGivesNull) {
    EXPECT_EQ(usb_serial_alloc("/nonexistent/z7-no-such-device"), nullptr);
}

// A hung-up line reads as empty, fails writes, and does not wake a waiting
// reader early (which would turn its receive slots into a busy loop).
TEST(SerialDevice, HungUpLine) {
    usb_serial* serial;
    {
        linkpeer::Pty pty;
        serial = usb_serial_alloc(pty.slavePath.c_str());
        ASSERT_NE(serial, nullptr);
    }
    trxbuf* chunk = nullptr;
    EXPECT_LE(usb_serial_read(serial, &chunk), 0);
    EXPECT_EQ(chunk, nullptr);
    trxbuf* out = trxbuf_alloc(4);
    trxbuf_putchar(out, 0x0D);
    EXPECT_EQ(usb_serial_write(serial, out), ERR_UNKNOWN);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(usb_serial_wait_readable(serial, 30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
    usb_serial_free(serial);
}

}  // namespace
