// Byte-exact layouts of the copier, payment and counter packets, built and
// parsed without a link.  Expected bytes are written out from the packet
// layouts, never taken from the code's own output.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "BoardSupport.h"
#include "Counters/CountersHard.h"
#include "Mdb/MdbHard.h"
#include "Xerox/Xerox.h"

using devtest::Bytes;
using devtest::packet;
using devtest::putDWord;

namespace {

// Copies the 64 bytes the packet serialises to, so the result can be compared with an expected
// Bytes.
Bytes raw(CPacket& p) {
    uint8_t* b = p.GetRawData();
    return Bytes(b, b + 64);
}

struct BuildRow {
    const char* name;
    // The packet is built inside a lambda, so any failure in building it is reported under the
    // row's SCOPED_TRACE.
    std::function<Bytes()> build;
    Bytes expected;
};

// Takes the packet by value and writes each pair as a little-endian dword at its offset, e.g. {37,
// 1000} puts E8 03 00 00 at bytes 37..40.
Bytes with(Bytes p, std::initializer_list<std::pair<int, uint32_t>> dwords) {
    for (auto& d : dwords) putDWord(p, d.first, d.second);
    return p;
}

}  // namespace

TEST(DevicePackets, BuildsExactBytes) {
    // Each field gets a distinct value 1..7, so the expected bytes show which wire slot each field
    // goes to.
    MdbCounters money;
    money.billCount = 1;
    money.cashboxCoinCount = 2;
    money.tubeCoinCount = 3;
    money.total = 4;
    money.billSum = 5;
    money.cashboxCoinSum = 6;
    money.tubeCoinSum = 7;
    const BuildRow rows[] = {
        // Copier: cmd@1 state@2 tray@3 brightness@7 scale@11 count@15 duplex@19.
        {"copy 3,100,2,single", [] { CXeroxPacket p(3, 100, 2, false); return raw(p); },
         with(packet({4, 6}), {{7, 2}, {11, 100}, {15, 3}})},
        {"copy 1000,400,4,duplex", [] { CXeroxPacket p(1000, 400, 4, true); return raw(p); },
         [] { Bytes p = with(packet({4, 6}), {{7, 4}, {11, 400}, {15, 1000}}); p[19] = 1; return p; }()},
        {"set tray 2", [] { CXeroxPacket p(2, true); return raw(p); }, with(packet({4, 3}), {{3, 2}})},
        {"tray reply 1", [] { CXeroxPacket p(1, false); return raw(p); }, with(packet({4, 5}), {{3, 1}})},
        {"default is get copy state", [] { CXeroxPacket p; return raw(p); }, packet({4, 1})},
        {"cancel", [] { CXeroxPacket p(XEROX_CMD_CANCEL); return raw(p); }, packet({4, 11})},
        {"state reply 24", [] { CXeroxPacket p(XEROX_NO_PAPER); return raw(p); }, packet({4, 2, 24})},
        // Payment: cmd@1, counters @2..29 in wire order, billFull@30,
        // billState@31, coinState@32, lockValue@33, changeAmount@37,
        // changeDone@41, changeSum@42, changeCount@46.
        {"mdb lock", [] { CMdbPacket p(MDB_CMD_LOCK); return raw(p); }, packet({3, 1})},
        {"mdb give change 1000", [] { CMdbPacket p(1000, true); return raw(p); },
         with(packet({3, 8}), {{37, 1000}})},
        {"mdb bill lock value 777", [] { CMdbPacket p(777, false); return raw(p); },
         with(packet({3, 4}), {{33, 777}})},
        {"mdb change reply is always 16", [] { CMdbPacket p(MDB_CMD_LOCK, 5, 6); return raw(p); },
         with(packet({3, 16}), {{42, 5}, {46, 6}})},
        {"mdb money reply in wire order", [&] { CMdbPacket p(money); return raw(p); },
         with(packet({3, 11}), {{2, 1}, {6, 2}, {10, 3}, {14, 4}, {18, 5}, {22, 6}, {26, 7}})},
        {"mdb bill full", [] { CMdbPacket p(true); return raw(p); },
         [] { Bytes p = packet({3, 12}); p[30] = 1; return p; }()},
        {"mdb bill state", [] { CMdbPacket p(BILL_ERROR); return raw(p); },
         [] { Bytes p = packet({3, 13}); p[31] = 1; return p; }()},
        {"mdb coin state", [] { CMdbPacket p(COIN_ERROR); return raw(p); },
         [] { Bytes p = packet({3, 14}); p[32] = 1; return p; }()},
        // Counter: desc@1 command@2 value@3.
        {"counter write 5 = 1000", [] { CCounterPacket p(COUNTER_5, 1000, CounterWrite); return raw(p); },
         packet({0x02, 0x05, 0x02, 0xE8, 0x03, 0x00, 0x00})},
        {"counter read 18", [] { CCounterPacket p(COUNTER_18, 0, CounterRead); return raw(p); },
         packet({2, 18, 1})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.build(), row.expected);
    }
}

// position counts the bytes written after GetRawData; every payment packet writes a 49-byte body
// whatever its command.
TEST(DevicePackets, MdbBodyIsAlways49Bytes) {
    CMdbPacket lock(MDB_CMD_LOCK);
    lock.GetRawData();
    EXPECT_EQ(lock.buffer.position, 1 + 49);
    CXeroxPacket copy(1, 100, 0, false);
    copy.GetRawData();
    EXPECT_EQ(copy.buffer.position, 1 + 19);   // byte 19 (initDone) is not written
}

TEST(DevicePackets, ParsesReplies) {
    Bytes money = with(packet({3, 11}), {{2, 1}, {6, 2}, {10, 3}, {14, 4}, {18, 5}, {22, 6}, {26, 7}});
    // Built with command 0, so each value checked afterwards can only have come from the parsed
    // bytes.
    CMdbPacket m(static_cast<MdbCmds>(0));
    m.ParsePacket(money.data());
    EXPECT_EQ(m.cmd, MDB_ANS_MONEY);
    EXPECT_EQ(m.counters.billCount, 1u);
    EXPECT_EQ(m.counters.cashboxCoinCount, 2u);
    EXPECT_EQ(m.counters.tubeCoinCount, 3u);
    EXPECT_EQ(m.counters.total, 4u);
    EXPECT_EQ(m.counters.billSum, 5u);
    EXPECT_EQ(m.counters.cashboxCoinSum, 6u);
    EXPECT_EQ(m.counters.tubeCoinSum, 7u);

    Bytes status = with(packet({3, 15}), {{37, 800}});
    // 2 rather than 1 shows that the flag is read as any non-zero byte.
    status[41] = 2;   // any non-zero byte is true
    m.ParsePacket(status.data());
    EXPECT_EQ(m.changeAmount, 800u);
    EXPECT_TRUE(m.changeDone);

    Bytes init = packet({4, 10});
    // Byte 19 carries the duplex flag (0x80 is enough) and byte 20 the init flag.
    init[19] = 0x80;
    init[20] = 7;
    CXeroxPacket x;
    x.ParsePacket(init.data());
    EXPECT_EQ(x.cmd, XEROX_CMD_INIT_DONE);
    EXPECT_TRUE(x.duplex);
    EXPECT_TRUE(x.initDone);

    Bytes copy = with(packet({4, 6, 12}), {{3, 2}, {7, 3}, {11, 150}, {15, 9}});
    x.ParsePacket(copy.data());
    EXPECT_EQ(x.state, XEROX_COPYING);
    EXPECT_EQ(x.tray, 2u);
    EXPECT_EQ(x.brightness, 3u);
    EXPECT_EQ(x.scale, 150u);
    EXPECT_EQ(x.count, 9u);
    // Byte 20 is zero in this reply, so initDone falls back to false: parsing overwrites the flag
    // set by the previous reply.
    EXPECT_FALSE(x.initDone);

    Bytes counter = packet({2, 9, 1, 0x40, 0x1F, 0, 0});
    // Constructed as a write to COUNTER_0, so the counter, the command and 8000 (0x1F40, sent as
    // 40 1F) must all come from the reply.
    CCounterPacket c(COUNTER_0, 0, CounterWrite);
    c.ParsePacket(counter.data());
    EXPECT_EQ(c.desc, COUNTER_9);
    EXPECT_EQ(c.command, CounterRead);
    EXPECT_EQ(c.value, 8000u);
}

TEST(DevicePackets, DispatcherBuildsDeviceAnswers) {
    struct Row {
        const char* name;
        Bytes bytes;
        std::function<bool(CPacket*)> isRight;
    } rows[] = {
        {"type 2", packet({2, 1, 1}), [](CPacket* p) { return dynamic_cast<CCounterPacket*>(p); }},
        {"type 3", packet({3, 11}), [](CPacket* p) { return dynamic_cast<CMdbPacket*>(p); }},
        {"type 4", packet({4, 2}), [](CPacket* p) { return dynamic_cast<CXeroxPacket*>(p); }},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        CPacket* answer = nullptr;
        // FormAnswer picks the packet class from byte 0 of the raw reply, and the caller owns the
        // packet it returns.
        CPacketMasterDispatcher::FormAnswer(row.bytes.data(), &answer);
        std::unique_ptr<CPacket> owned(answer);
        ASSERT_NE(answer, nullptr);
        EXPECT_TRUE(row.isRight(answer));
    }
}
