// CBuffer, the packet classes and the dispatcher.

#include <gtest/gtest.h>

#include <memory>

#include "LinkPeer.h"
#include "Packet/Packet.h"
#include "UsbProtocol/UsbProtocol.h"

namespace {

using linkpeer::Bytes;

// Copies n bytes starting at p; the default n is a whole packet.
Bytes bytesOf(const uint8_t* p, size_t n = PACKET_SIZE) { return Bytes(p, p + n); }

// Pads a short head with zeros to a whole packet, the form of every serialised request and answer
// compared below.
Bytes answerBytes(Bytes head) {
    head.resize(PACKET_SIZE, 0);
    return head;
}

TEST(SerializeBuffer, FieldsAreLittleEndianAndBounded) {
    CBuffer b(PACKET_SIZE);
    b.position = 3;
    // The value is written at position 3, and position moves on by four to 7. The bytes are stored
    // low first: 0x78 0x56 0x34 0x12.
    b.AddDWord(0x12345678);
    EXPECT_EQ(b.position, 7);
    EXPECT_EQ(bytesOf(b.buf + 3, 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
    b.position = 3;
    EXPECT_EQ(b.GetDWord(), 0x12345678u);

    // From 61 only three bytes remain, so a four-byte field throws. Neither the position nor the
    // three bytes change.
    b.position = 61;
    EXPECT_THROW(b.AddDWord(0xFFFFFFFF), SerializeBufferException);
    EXPECT_EQ(b.position, 61);
    EXPECT_EQ(bytesOf(b.buf + 61, 3), Bytes(3, 0));   // nothing written
    // Reads are bounded the same way, so a partial four-byte read throws instead of returning.
    EXPECT_THROW(b.GetDWord(), SerializeBufferException);
    b.position = 63;
    // The bool takes the last byte, which leaves the position at the end, so any further add or
    // get throws. Moving back to 63 reads the bool as true.
    b.AddBool(true);
    EXPECT_THROW(b.AddByte(1), SerializeBufferException);
    EXPECT_THROW(b.GetBool(), SerializeBufferException);
    b.position = 63;
    EXPECT_TRUE(b.GetBool());
}

TEST(SerializeBuffer, ExceptionText) {
    try {
        // A capacity of one cannot hold a four-byte field, so the throw always happens; FAIL
        // catches the case where it does not.
        CBuffer b(1);
        b.AddDWord(1);
        FAIL();
    } catch (SerializeBufferException& e) {
        // The exception carries fixed text from GetStdMsg and an empty message field.
        EXPECT_EQ(e.GetStdMsg(), "SerializeBufferException!");
        EXPECT_EQ(e.message, "");
    }
}

TEST(Packets, StandardAnswerSerialises) {
    // Type byte 1 is followed by the constructor's argument 1, and the rest is zero.
    CStandartAnswerPacket p(1);
    EXPECT_EQ(bytesOf(p.GetRawData()), answerBytes({0x01, 0x01}));
    // A second serialisation starts afresh.
    EXPECT_EQ(bytesOf(p.GetRawData()), answerBytes({0x01, 0x01}));
}

TEST(Packets, BoardPacketParsesItsVersion) {
    struct Case { const char* why; Bytes answer; int result; std::string version; };
    // Byte 0 is the type 5, byte 1 the result, and from byte 2 the version text up to its zero
    // byte. With no zero byte the text takes the remaining 62 bytes, and the result byte is also
    // 'v'.
    const Case cases[] = {
        {"terminated text", answerBytes({5, 0, 0x32, 0x2E, 0x31, 0x00, 0x39}), 0, "2.1"},
        {"error result", answerBytes({5, 3}), 3, ""},
        {"text without a zero byte", Bytes(PACKET_SIZE, 'v'), 'v', std::string(62, 'v')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        CBoardPacket p;
        p.ParsePacket(c.answer.data());
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.version, c.version);
    }
    CBoardPacket request(0);
    // The request serialises only its type 5 and its argument 0.
    EXPECT_EQ(bytesOf(request.GetRawData()), answerBytes({5, 0}));
}

// A device packet of the kind the device areas register.
class CTestDevicePacket : public CPacket {
public:
    // Registered under PT_COUNTER further down. Its body is one four-byte value, read starting at
    // the byte after the type.
    CTestDevicePacket() : CPacket(PT_COUNTER) {}
    uint8_t* GetRawAppData() override { buffer.AddDWord(value); return buffer.buf; }
    void ParseAppPacket() override { value = buffer.GetDWord(); }
    uint32_t value = 0;
};

// One whose body would run past the end.
class CGreedyPacket : public CPacket {
public:
    CGreedyPacket() : CPacket(PT_XEROX) {}
    uint8_t* GetRawAppData() override { return buffer.buf; }
    // Sixteen four-byte reads ask for 64 bytes after the type byte, more than the packet holds, so
    // parsing throws.
    void ParseAppPacket() override {
        for (int i = 0; i < 16; i++)
            buffer.GetDWord();
    }
};

TEST(Dispatcher, AnswerClassFollowsTheTypeByte) {
    // SetFormer is static and the registry is shared by every test in the process, so formers left
    // by other tests are cleared first.
    CPacketMasterDispatcher::SetFormer(PT_COUNTER, nullptr);
    CPacketMasterDispatcher::SetFormer(PT_MDB, nullptr);
    struct Case { const char* why; uint8_t type; bool object; };
    const Case cases[] = {
        {"standard answer", 1, true}, {"board", 5, true},
        {"unknown type 0", 0, false}, {"unknown type 7", 7, false}, {"unknown type 255", 255, false},
        {"device type nobody registered", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Bytes answer = answerBytes({c.type, 1});
        CPacket* slot = nullptr;
        // FormAnswer hands the new answer to the caller through the slot; unique_ptr frees it even
        // when an ASSERT returns early.
        CPacketMasterDispatcher::FormAnswer(answer.data(), &slot);
        std::unique_ptr<CPacket> owned(slot);
        ASSERT_EQ(slot != nullptr, c.object);
        if (slot != nullptr) {
            EXPECT_EQ(slot->type, c.type);
        }
    }
    // With a former registered, type 2 yields the test class, and the bytes 0x78 0x56 0x34 0x12
    // parse to 0x12345678.
    CPacketMasterDispatcher::SetFormer(PT_COUNTER, [] { return static_cast<CPacket*>(new CTestDevicePacket); });
    const Bytes counter = answerBytes({2, 0x78, 0x56, 0x34, 0x12});
    CPacket* slot = nullptr;
    CPacketMasterDispatcher::FormAnswer(counter.data(), &slot);
    std::unique_ptr<CPacket> owned(slot);
    CTestDevicePacket* device = dynamic_cast<CTestDevicePacket*>(slot);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->value, 0x12345678u);
    // Unregistering restores the empty registry that the other tests expect.
    CPacketMasterDispatcher::SetFormer(PT_COUNTER, nullptr);
}

TEST(Dispatcher, AnswerThatDoesNotParseGivesNoObject) {
    CPacketMasterDispatcher::SetFormer(PT_XEROX, [] { return static_cast<CPacket*>(new CGreedyPacket); });
    const Bytes answer = answerBytes({4});
    CPacket* slot = nullptr;
    // The parse exception reaches the caller, and the slot stays null, so the half-built packet is
    // never handed out.
    EXPECT_THROW(CPacketMasterDispatcher::FormAnswer(answer.data(), &slot), SerializeBufferException);
    EXPECT_EQ(slot, nullptr);   // and nothing leaks (sanitizer build)
    CPacketMasterDispatcher::SetFormer(PT_XEROX, nullptr);
}

class DispatcherOverPty : public testing::Test {
protected:
    // Short slots and waits keep each exchange over the pty brief.
    static CUsbProtocol::Timing fast() {
        CUsbProtocol::Timing t;
        t.slotMs = 5;
        t.slots = 20;
        t.flushWaitMs = 5;
        return t;
    }
    linkpeer::Pty pty;
    // Members are built in declaration order: the pty, then the link on its slave side, then the
    // dispatcher over that link.
    CUsbProtocol link{pty.slavePath, fast()};
    CPacketMasterDispatcher dispatcher{link};
};

TEST_F(DispatcherOverPty, SendsAll64BytesAndBuildsTheAnswer) {
    Bytes seen;
    linkpeer::BoardPeer board(pty, [&](const Bytes& request) {
        seen = request;
        return Bytes{1, 1};   // a short answer: the rest reads as zero
    });
    CBoardPacket request(0);
    CPacket* slot = nullptr;
    dispatcher.Exchange(&request, &slot);
    std::unique_ptr<CPacket> answer(slot);
    // The board receives the full 64-byte serialised request, including its zero bytes.
    EXPECT_EQ(seen, answerBytes({5, 0}));
    CStandartAnswerPacket* ack = dynamic_cast<CStandartAnswerPacket*>(answer.get());
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->result, 1);
}

TEST_F(DispatcherOverPty, UnknownAnswerTypeLeavesTheSlotEmpty) {
    // Type 7 has no class, so the exchange completes, with one request reaching the board, but no
    // answer object is made.
    linkpeer::BoardPeer board(pty, [](const Bytes&) { return answerBytes({7, 1}); });
    CStandartAnswerPacket request(0);
    CPacket* slot = nullptr;
    dispatcher.Exchange(&request, &slot);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(board.requests, 1);
}

TEST_F(DispatcherOverPty, NullArgumentsDoNothing) {
    linkpeer::BoardPeer board(pty, [](const Bytes&) { return answerBytes({1, 1}); });
    CStandartAnswerPacket request(0);
    CPacket* slot = nullptr;
    // A null request or a null slot makes Exchange return before anything is sent, so the board
    // counts no request.
    dispatcher.Exchange(nullptr, &slot);
    dispatcher.Exchange(&request, nullptr);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(board.requests, 0);
}

TEST(DispatcherDisconnected, PropagatesTheLinkException) {
    CUsbProtocol::Timing t;
    t.flushWaitMs = 0;
    // The constructor does not throw for a missing device; the test expects the throw from
    // Exchange, with the slot left null.
    CUsbProtocol link("/nonexistent/z7-test-board", t);
    CPacketMasterDispatcher dispatcher(link);
    CStandartAnswerPacket request(0);
    CPacket* slot = nullptr;
    EXPECT_THROW(dispatcher.Exchange(&request, &slot), CUsbProtocolException);
    EXPECT_EQ(slot, nullptr);
}

}  // namespace
