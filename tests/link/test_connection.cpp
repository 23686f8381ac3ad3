// CUsbProtocol over a real pseudo-terminal against the test peer, with the
// receive slots shortened so a silent board costs milliseconds.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "LinkPeer.h"
#include "Packet/Packet.h"
#include "UsbProtocol/UsbProtocol.h"
#include "debug.h"
#include "usb_protocol.h"

#include <unistd.h>

#include <memory>

namespace {

using linkpeer::Bytes;
typedef std::chrono::steady_clock Clock;

// Shrinks the answer wait to 20 slots of 5 ms, so failure tests take about 100 ms.
CUsbProtocol::Timing fastTiming() {
    CUsbProtocol::Timing t;
    t.slotMs = 5;
    t.slots = 20;   // 100 ms instead of 5 s
    t.flushWaitMs = 5;
    return t;
}

// Each byte plus one, wrapping, so an answer is told apart from an echo; 0x40 comes back as 0x41.
Bytes echoPlusOne(const Bytes& request) {
    Bytes answer = request;
    for (uint8_t& b : answer)
        b = uint8_t(b + 1);
    return answer;
}

class Connection : public testing::Test {
protected:
    linkpeer::Pty pty;
    // Declared after pty so the pseudo-terminal exists when the link opens its slave path.
    CUsbProtocol link{pty.slavePath, fastTiming()};

    // One exchange; the answer's bytes.
    Bytes exchange(Bytes request, uint16_t capacity = 64) {
        uint8_t answer[64] = {};
        // len goes in as the answer area's capacity and comes back as the answer's length.
        uint16_t len = capacity;
        link.ExchangePacket(request.data(), uint16_t(request.size()), answer, &len);
        return Bytes(answer, answer + len);
    }
};

int codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (CUsbProtocolException& e) {
        return e.code;
    }
    // 1 is none of the codes listed in NamesItsCode, so success is told apart from every error.
    return 1;   // nothing thrown
}

TEST_F(Connection, ConnectSendsALoneEndMarkAndExchanges) {
    EXPECT_TRUE(link.IsBoardConnected());
    // Read before any BoardPeer starts, or its thread would take the lone 0x0D first.
    EXPECT_EQ(pty.readFor(50), Bytes{0x0D});
    linkpeer::BoardPeer board(pty, echoPlusOne);
    EXPECT_EQ(exchange({1, 2, 3}), (Bytes{2, 3, 4}));
    // The longest request, 64 bytes, each equal to the escape value.
    const Bytes full(64, 0x40);
    EXPECT_EQ(exchange(full), Bytes(64, 0x41));
    EXPECT_EQ(board.requests, 2);
}

TEST_F(Connection, InputPendingAtConnectIsDiscarded) {
    linkpeer::Pty other;
    // If the connect kept this frame, the exchange below would read {0x99} as its answer instead
    // of {8}.
    other.write(linkpeer::lineFrame({0x99}));   // nobody has the slave open yet
    CUsbProtocol late(other.slavePath, fastTiming());
    linkpeer::BoardPeer board(other, echoPlusOne);
    uint8_t answer[64];
    uint16_t len = 64;
    uint8_t request[1] = {7};
    late.ExchangePacket(request, 1, answer, &len);
    EXPECT_EQ(Bytes(answer, answer + len), Bytes{8});
}

TEST(ConnectionAbsent, NoDeviceNodeLeavesItDisconnected) {
    CUsbProtocol link("/nonexistent/z7-test-board", fastTiming());
    EXPECT_FALSE(link.IsBoardConnected());
    uint8_t request[1] = {1}, answer[64];
    uint16_t len = 64;
    // Without a device every exchange fails with ERR_NOT_READY.
    EXPECT_EQ(codeOf([&] { link.ExchangePacket(request, 1, answer, &len); }), ERR_NOT_READY);
}

TEST_F(Connection, BadArgumentsAreRefusedAndTheLinkStaysUsable) {
    linkpeer::BoardPeer board(pty, echoPlusOne);
    uint8_t request[65] = {}, answer[64];
    uint16_t len = 64, zero = 0;
    struct Case { const char* why; std::function<void()> call; };
    const Case cases[] = {
        {"request of 65 bytes", [&] { link.ExchangePacket(request, 65, answer, &len); }},
        {"request of 0 bytes", [&] { link.ExchangePacket(request, 0, answer, &len); }},
        {"no request", [&] { link.ExchangePacket(nullptr, 1, answer, &len); }},
        {"no answer area", [&] { link.ExchangePacket(request, 1, nullptr, &len); }},
        {"no answer length", [&] { link.ExchangePacket(request, 1, answer, nullptr); }},
        {"answer length 0", [&] { link.ExchangePacket(request, 1, answer, &zero); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(codeOf(c.call), ERR_INVALID_ARG);
        EXPECT_TRUE(link.IsBoardConnected());
    }
    // No refused call may reach the line, and the good exchange afterwards shows the link survived
    // them.
    EXPECT_EQ(board.requests, 0);
    EXPECT_EQ(exchange({5}), Bytes{6});
}

TEST_F(Connection, SilentBoardLosesTheLinkForGood) {
    linkpeer::BoardPeer board(pty, [](const Bytes&) { return Bytes(); });
    const auto start = Clock::now();
    EXPECT_EQ(codeOf([&] { exchange({1}); }), ERR_NOT_READY);
    // The failure must not come before the whole slot budget from fastTiming is spent.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));   // all 20 slots
    EXPECT_FALSE(link.IsBoardConnected());
    // Once lost, the link refuses at once without writing to the line.
    EXPECT_EQ(codeOf([&] { exchange({2}); }), ERR_NOT_READY);
    // Gives the peer thread time to count a second request if one had been sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(board.requests, 1);   // the second never reached the line
}

// A board that sends only garbage neither ends the wait early nor keeps it
// going past its slots.
TEST_F(Connection, GarbageDoesNotChangeTheWait) {
    std::atomic<bool> stop{false};
    std::thread noise([&] {
        while (!stop) {
            // 0x33 is neither end mark nor escape, so the stream never completes a frame.
            pty.write(Bytes(50, 0x33));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto start = Clock::now();
    EXPECT_EQ(codeOf([&] { exchange({1}); }), ERR_NOT_READY);
    const auto took = Clock::now() - start;
    stop = true;
    noise.join();
    EXPECT_GE(took, std::chrono::milliseconds(100));
    // Two seconds still catches a wait that each burst of noise restarted.
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(Connection, AnswerLargerThanTheAreaFailsWithoutCrashing) {
    linkpeer::BoardPeer board(pty, [](const Bytes&) { return Bytes(64, 1); });
    // Room for 10 bytes against a 64-byte answer: the link reports ERR_NOT_READY and drops the
    // connection.
    EXPECT_EQ(codeOf([&] { exchange({1}, 10); }), ERR_NOT_READY);
    EXPECT_FALSE(link.IsBoardConnected());
}

TEST_F(Connection, ConcurrentExchangesGetTheirOwnAnswers) {
    linkpeer::BoardPeer board(pty, echoPlusOne);
    auto worker = [&](uint8_t id) {
        for (int i = 0; i < 50; i++) {
            const Bytes request = {id, uint8_t(i)};
            // Each thread's answer must carry its own id, so answers crossed between threads fail
            // here.
            ASSERT_EQ(exchange(request), (Bytes{uint8_t(id + 1), uint8_t(i + 1)}));
        }
    };
    std::thread a(worker, 10), b(worker, 20);
    a.join();
    b.join();
    // Two threads times 50 exchanges each.
    EXPECT_EQ(board.requests, 100);
}

TEST(UsbProtocolException, NamesItsCode) {
    struct Case { int code; const char* text; };
    const Case cases[] = {
        {0, "ERR_OK"}, {-1, "ERR_BUFFER_OVERRUN"}, {-2, "ERR_INVALID_ARG"}, {-3, "ERR_EOF"},
        {-4, "ERR_UNKNOWN"}, {-5, "ERR_NOT_READY"}, {-6, "ERR_NOT_IMPLEMENTED"}, {-7, "ERR_LOW_MEM"},
        {-8, "unknown code -8"}, {-9, "unknown code -9"}, {3, "unknown code 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Built from a file and a line: source reads "a.cpp(97)" and message stays empty.
        CUsbProtocolException e("a.cpp", 97, c.code);
        EXPECT_EQ(e.GetStdMsg(), c.text);
        EXPECT_EQ(e.source, "a.cpp(97)");
        EXPECT_EQ(e.message, "");
    }
}

TEST(MSleep, SleepsSecondsAndTheRest) {
    const auto start = Clock::now();
    // 1100 ms spans a whole second plus 100 ms, so both parts of the sleep run.
    EXPECT_EQ(mSleep(1100), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1100));
}

TEST(BoardVersion, DisconnectedIsUnknown) {
    CUsbProtocol link("/nonexistent/z7-test-board", fastTiming());
    testing::internal::CaptureStdout();
    // With no board the exchange fails and GetBoardVersion returns "unknown" after printing its
    // trace lines.
    EXPECT_EQ(link.GetBoardVersion(), "unknown");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "CUsbProtocol::getBoardVersion\nCUsbProtocol::Exchange\nCUsbProtocol::exception!\n");
}

TEST_F(Connection, BoardVersionAnswers) {
    struct Case { const char* why; Bytes answer; const char* version; const char* lastLine; };
    // The version text ends at its zero byte, so the trailing 'x' is dropped; a nonzero second
    // byte reports an error, and first bytes 1 and 9 give answers that fail the cast.
    const Case cases[] = {
        {"version text", {5, 0, '2', '.', '1', 0, 'x'}, "2.1", "CUsbProtocol::ok\n"},
        {"board reports an error", {5, 1, '2', 0}, "unknown", "CUsbProtocol::command error!\n"},
        {"answer of another class", {1, 1}, "unknown", "CUsbProtocol::cast\n"},
        {"answer of an unknown type", {9, 0}, "unknown", "CUsbProtocol::cast\n"},
    };
    Bytes answer;
    Bytes lastRequest;
    linkpeer::BoardPeer board(pty, [&](const Bytes& request) {
        lastRequest = request;
        Bytes a = answer;
        // Padded to 64 bytes, the full packet size the link reads back.
        a.resize(64, 0);
        return a;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        answer = c.answer;
        testing::internal::CaptureStdout();
        EXPECT_EQ(link.GetBoardVersion(), c.version);
        const std::string out = testing::internal::GetCapturedStdout();
        // Only the last trace line is compared, since the earlier lines are the same in every
        // case.
        EXPECT_EQ(out.substr(out.size() - std::string(c.lastLine).size()), c.lastLine) << out;
        // The version request is a full 64-byte packet, zero apart from its first byte 5.
        Bytes expectedRequest(64, 0);
        expectedRequest[0] = 5;
        EXPECT_EQ(lastRequest, expectedRequest);
    }
}

}  // namespace

namespace {

// The board's side of the link (as the board simulator runs it): the same
// framing on the master descriptor it opened itself.
TEST(BoardSide, SameFramingOnADescriptorOfItsOwn) {
    linkpeer::Pty pty;
    CUsbProtocol link(pty.slavePath, fastTiming());
    // dup gives the board side a descriptor of its own, so usb_serial_free and Pty's destructor
    // each close a different one.
    usb_serial* boardSerial = usb_serial_alloc_fd(dup(pty.master));
    ASSERT_NE(boardSerial, nullptr);
    usb_protocol* board = usb_protocol_alloc(boardSerial);
    std::thread boardThread([&] {
        uint8_t request[USB_PROTOCOL_MAX_DATA_LENGTH];
        // Stops after three answers, matching the three exchanges below, so the join returns.
        for (int answered = 0; answered < 3;) {
            usb_serial_wait_readable(boardSerial, 100);
            const int n = usb_protocol_read(board, request, sizeof request);
            if (n <= 0)
                continue;   // the connect's lone end mark, or nothing yet
            // Replies with the request's byte 1 plus one, so each answer can be matched to its
            // request.
            CStandartAnswerPacket ack(uint8_t(request[1] + 1));
            ASSERT_EQ(usb_protocol_write(board, ack.GetRawData(), PACKET_SIZE), PACKET_SIZE);
            answered++;
        }
    });
    CPacketMasterDispatcher dispatcher(link);
    for (uint8_t i = 0; i < 3; i++) {
        CStandartAnswerPacket request(i);
        CPacket* slot = nullptr;
        dispatcher.Exchange(&request, &slot);
        // The dispatcher hands the answer packet over; unique_ptr frees it.
        std::unique_ptr<CPacket> answer(slot);
        CStandartAnswerPacket* ack = dynamic_cast<CStandartAnswerPacket*>(answer.get());
        ASSERT_NE(ack, nullptr);
        EXPECT_EQ(ack->result, i + 1);
    }
    boardThread.join();
    // Freed only after the join, since the board thread used both.
    usb_protocol_free(board);
    usb_serial_free(boardSerial);
}

}  // namespace
