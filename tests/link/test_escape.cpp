// Escape codec: tables of good and bad inputs, resumption after a full
// output, and an exhaustive round trip over every byte value.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "LinkPeer.h"
#include "debug.h"
#include "escape_decoder.h"
#include "escape_encoder.h"
#include "trxbuf.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Each deleter hands its object to the matching C free function, so an ASSERT that returns early
// still frees buffers, encoders and decoders.
struct TrxbufDeleter { void operator()(trxbuf* t) const { trxbuf_free(t); } };
struct EncDeleter { void operator()(escape_encoder* e) const { escape_encoder_free(e); } };
struct DecDeleter { void operator()(escape_decoder* d) const { escape_decoder_free(d); } };
typedef std::unique_ptr<trxbuf, TrxbufDeleter> Buf;

// Allocates a buffer of the given capacity and stores the contents; the count trxbuf_put returns
// is not checked here, so callers keep the contents within the capacity.
Buf make(int capacity, const Bytes& contents = {}) {
    Buf b(trxbuf_alloc(capacity));
    if (!contents.empty())   // an empty vector has no data pointer
        trxbuf_put(b.get(), contents.data(), int(contents.size()));
    return b;
}

// Takes every stored byte out and leaves the buffer empty, so a later drain of the same buffer
// yields only bytes that arrived since.
Bytes drain(trxbuf* b) {
    Bytes out(trxbuf_size(b));
    if (!out.empty())
        trxbuf_get(b, out.data(), int(out.size()));
    return out;
}

class EscapeCodec : public testing::Test {
protected:
    // Each test gets its own encoder and decoder. Tests that reuse them across cases reset them
    // before each case.
    std::unique_ptr<escape_encoder, EncDeleter> enc{escape_encoder_alloc()};
    std::unique_ptr<escape_decoder, DecDeleter> dec{escape_decoder_alloc()};

    // Runs one whole frame through a freshly reset encoder and then closes it with the end mark;
    // both calls must report ERR_OK and the line is returned as bytes.
    Bytes encodeFrame(const Bytes& frame) {
        Buf in = make(512, frame), out = make(1024);
        // The reset clears the closed state left by the previous eof; without it a second frame
        // would get ERR_EOF, as EncoderEndMarkOnlyOnce shows.
        escape_encoder_reset(enc.get());
        EXPECT_EQ(escape_encoder_process(enc.get(), in.get(), out.get()), ERR_OK);
        EXPECT_EQ(escape_encoder_eof(enc.get(), out.get()), ERR_OK);
        return drain(out.get());
    }
};

TEST_F(EscapeCodec, EncodesReservedBytesAndAppendsTheEndMark) {
    // Worked example: 0x01 passes as is, 0x0D becomes 0x40 0xCD, 0x40 becomes 0x40 0x00, 0x7F
    // passes, and 0x0D is appended. An empty frame gives the end mark alone.
    EXPECT_EQ(encodeFrame({0x01, 0x0D, 0x40, 0x7F}), (Bytes{0x01, 0x40, 0xCD, 0x40, 0x00, 0x7F, 0x0D}));
    EXPECT_EQ(encodeFrame({}), (Bytes{0x0D}));
}

TEST_F(EscapeCodec, EncoderNeverSplitsAnEscapeSequence) {
    // Two bytes stored in a capacity of three leave one free byte, but 0x40 encodes to two bytes,
    // so the encoder has to refuse rather than write half a sequence.
    Buf in = make(4, {0x40, 0x41}), out = make(3, {0xAA, 0xBB});   // one byte free
    EXPECT_EQ(escape_encoder_process(enc.get(), in.get(), out.get()), ERR_BUFFER_OVERRUN);
    // Nothing was appended and nothing was consumed: the 0x40 that did not fit is still first in
    // the input, so a retry after draining resumes at that byte.
    EXPECT_EQ(drain(out.get()), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(trxbuf_size(in.get()), 2);
    EXPECT_EQ(trxbuf_getchar(in.get()), 0x40);
}

TEST_F(EscapeCodec, EncoderEndMarkOnlyOnce) {
    // The one-byte buffer already holds a byte, so it has no room for the end mark.
    Buf full = make(1, {0x00}), out = make(4), in = make(4, {0x01});
    EXPECT_EQ(escape_encoder_eof(enc.get(), full.get()), ERR_BUFFER_OVERRUN);   // state kept
    // The failed eof left the encoder open, so this eof writes the single 0x0D.
    EXPECT_EQ(escape_encoder_eof(enc.get(), out.get()), ERR_OK);
    // Once the mark is written, both eof and process answer ERR_EOF, and the input byte is left in
    // place.
    EXPECT_EQ(escape_encoder_eof(enc.get(), out.get()), ERR_EOF);
    EXPECT_EQ(escape_encoder_process(enc.get(), in.get(), out.get()), ERR_EOF);
    EXPECT_EQ(trxbuf_size(in.get()), 1);
    EXPECT_EQ(drain(out.get()), (Bytes{0x0D}));
}

TEST_F(EscapeCodec, DecodesUpToTheEndMarkAndLeavesTheRest) {
    // Decodes to 0x41, then 0x0D from 0x40 0xCD, then 0x42. The 0x0D after that ends the frame,
    // and 0x55 belongs to whatever follows.
    const Bytes line = {0x41, 0x40, 0xCD, 0x42, 0x0D, 0x55};
    // The whole line goes in one call, and then one byte per call, which makes the decoder carry a
    // pending 0x40 from one call to the next.
    for (int chunk : {int(line.size()), 1}) {
        SCOPED_TRACE(chunk);
        escape_decoder_reset(dec.get());
        Buf out = make(16);
        Buf rest;
        int res = ERR_OK;
        // Feeding stops as soon as the decoder reports eof, so in the one-byte pass 0x55 is never
        // offered.
        for (size_t i = 0; i < line.size() && !escape_decoder_test_eof(dec.get()); i += chunk) {
            const size_t n = std::min(size_t(chunk), line.size() - i);
            rest = make(16, Bytes(line.begin() + i, line.begin() + i + n));
            res = escape_decoder_process(dec.get(), rest.get(), out.get());
            ASSERT_EQ(res, ERR_OK);
        }
        EXPECT_EQ(escape_decoder_test_eof(dec.get()), 1);
        EXPECT_EQ(drain(out.get()), (Bytes{0x41, 0x0D, 0x42}));
        // Only the single-call pass holds 0x55 in its last input buffer, left unread behind the
        // end mark.
        if (chunk > 1) {
            EXPECT_EQ(drain(rest.get()), (Bytes{0x55}));
        }
    }
}

TEST_F(EscapeCodec, DecoderRejectsBadSequencesAndStopsAtEof) {
    struct Case { const char* why; Bytes line; int result; };
    // After 0x40 only 0xCD or 0x00 is valid, and any other byte gives ERR_UNKNOWN. A line that
    // stops right after 0x40 is not an error, since the rest may arrive in a later call.
    const Case cases[] = {
        {"escape followed by a plain byte", {0x40, 0x41}, ERR_UNKNOWN},
        {"escape followed by the end mark", {0x40, 0x0D}, ERR_UNKNOWN},
        {"escape followed by escape", {0x40, 0x40}, ERR_UNKNOWN},
        {"valid code, then a bad one", {0x40, 0x00, 0x40, 0xCE}, ERR_UNKNOWN},
        {"lone end mark: an empty frame", {0x0D}, ERR_OK},
        {"cut after the escape byte", {0x01, 0x40}, ERR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        escape_decoder_reset(dec.get());
        // A capacity of eight holds every decoded result here, so no case can fail on a full
        // output.
        Buf in = make(8, c.line), out = make(8);
        EXPECT_EQ(escape_decoder_process(dec.get(), in.get(), out.get()), c.result);
    }
}

TEST_F(EscapeCodec, DecoderInEofConsumesNothingUntilReset) {
    // The 0x0D closes an empty frame at once and leaves 0x01 in the input.
    Buf in = make(8, {0x0D, 0x01}), out = make(8);
    ASSERT_EQ(escape_decoder_process(dec.get(), in.get(), out.get()), ERR_OK);
    ASSERT_EQ(escape_decoder_test_eof(dec.get()), 1);
    // In eof the decoder takes no byte; only the reset lets it start the next frame with 0x01.
    EXPECT_EQ(escape_decoder_process(dec.get(), in.get(), out.get()), ERR_EOF);
    EXPECT_EQ(trxbuf_size(in.get()), 1);
    escape_decoder_reset(dec.get());
    EXPECT_EQ(escape_decoder_process(dec.get(), in.get(), out.get()), ERR_OK);
    EXPECT_EQ(drain(out.get()), (Bytes{0x01}));
}

TEST_F(EscapeCodec, DecoderResumesWhenOutputWasFull) {
    // The output holds one byte. 0x01 fills it, and the 0x0D decoded from 0x40 0xCD then cannot be
    // placed, so the call reports an overrun.
    Buf in = make(8, {0x01, 0x40, 0xCD, 0x0D}), out = make(1);
    EXPECT_EQ(escape_decoder_process(dec.get(), in.get(), out.get()), ERR_BUFFER_OVERRUN);
    EXPECT_EQ(drain(out.get()), (Bytes{0x01}));
    // After draining, the next call delivers that 0x0D and reaches the end mark, so the completed
    // escape was not lost.
    EXPECT_EQ(escape_decoder_process(dec.get(), in.get(), out.get()), ERR_OK);
    EXPECT_EQ(drain(out.get()), (Bytes{0x0D}));
    EXPECT_EQ(escape_decoder_test_eof(dec.get()), 1);
}

TEST_F(EscapeCodec, NullArgumentsAreRefused) {
    // Capturing stderr keeps the verify messages out of the test log and lets the checks below
    // look for them.
    testing::internal::CaptureStderr();
    Buf b = make(2);
    // Each null argument is refused with ERR_INVALID_ARG, and a verify line names the expression
    // that was null.
    EXPECT_EQ(escape_encoder_process(enc.get(), nullptr, b.get()), ERR_INVALID_ARG);
    EXPECT_EQ(escape_decoder_process(nullptr, b.get(), b.get()), ERR_INVALID_ARG);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("verify failed '(in) != NULL'"), std::string::npos) << err;
    EXPECT_NE(err.find("verify failed '(dec) != NULL'"), std::string::npos) << err;
}

// Every byte value, alone and next to each reserved byte, through the
// encoder and back through the decoder fed one byte per call; the encoding
// agrees with the independently written one of the test peer.
TEST_F(EscapeCodec, RoundTripsEveryByteValue) {
    for (int v = 0; v < 256; v++) {
        // Each value is tried alone, right after 0x40, right before 0x0D, and right before 0x40,
        // so it meets both reserved bytes on each side.
        for (const Bytes& frame : {Bytes{uint8_t(v)}, Bytes{0x40, uint8_t(v), 0x0D}, Bytes{uint8_t(v), 0x40}}) {
            SCOPED_TRACE(v);
            const Bytes line = encodeFrame(frame);
            // The peer's escape does not add an end mark, so one is appended before comparing.
            Bytes expected = linkpeer::escape(frame);
            expected.push_back(0x0D);
            ASSERT_EQ(line, expected);
            escape_decoder_reset(dec.get());
            // A capacity of eight holds the longest frame decoded here, which is three bytes.
            Buf out = make(8);
            for (uint8_t b : line) {
                // A fresh one-byte input for each call makes every escape sequence span two calls.
                Buf in = make(1, {b});
                ASSERT_EQ(escape_decoder_process(dec.get(), in.get(), out.get()), ERR_OK);
            }
            EXPECT_EQ(escape_decoder_test_eof(dec.get()), 1);
            EXPECT_EQ(drain(out.get()), frame);
        }
    }
}

}  // namespace
