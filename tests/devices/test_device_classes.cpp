// The device classes against a scripted board on a pseudo-terminal: how
// many packets each operation sends, and how it treats replies of the
// wrong class, the wrong code or a refusal.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "BoardSupport.h"
#include "Copy/Copy.h"
#include "Counters/CountersHard.h"
#include "Mdb/MdbHard.h"
#include "Xerox/Xerox.h"

using devtest::Bytes;
using devtest::packet;
using devtest::putDWord;

namespace {

// Standard answers: class 1 with result byte 1 for success and 0 for refusal.
const Bytes kOk = packet({1, 1});
const Bytes kRefused = packet({1, 0});

// A copier reply (class 4) with code 2 for the copy state and code 9 for the print state; the
// state is in byte 2.
Bytes copyState(int s) { return packet({4, 2, s}); }
Bytes printState(int s) { return packet({4, 9, s}); }

// A payment reply (class 3) with code 15: the amount paid so far as a little-endian dword at byte
// 37 and the done flag at byte 41.
Bytes changeStatus(uint32_t paid, bool done) {
    Bytes p = packet({3, 15});
    putDWord(p, 37, paid);
    p[41] = done;
    return p;
}

// A scripted board and a link to it with short waits.
class Scripted : public ::testing::Test {
protected:
    // The board is declared before link, so its pseudo-terminal exists when the link opens
    // board.link.
    Scripted() : link(board.link, devtest::fastLink()), disp(link) {}

    // With copyPerCopyMs at 0, a copy that never leaves copying gives up after about 300 ms
    // whatever the number of copies, and a cancel waits at most 50 ms.
    CXerox::Timing fastXerox() {
        CXerox::Timing t;
        t.pollMs = 5;
        t.cancelBudgetMs = 50;
        t.copyBaseMs = 300;
        t.copyPerCopyMs = 0;
        t.copySide2Ms = 300;
        return t;
    }
    // Payment status polls every 5 ms, and a payout that never finishes is given up after 300 ms.
    CMdbHard::Timing fastMdb() {
        CMdbHard::Timing t;
        t.statusPollMs = 5;
        t.changeLimitMs = 300;
        return t;
    }
    // Counts every request the scripted board has received since the fixture started, so tests
    // compare differences or totals.
    size_t requests() { return board.Requests().size(); }

    devtest::ScriptedBoard board;
    CUsbProtocol link;
    CPacketMasterDispatcher disp;
};

// source is the throwing file exactly as given, then "(line)"; an empty
// file leaves the source unchecked.
bool namesFileAndLine(const std::string& source, const std::string& file) {
    // At least three characters must follow the file name: "(", one digit or more, and ")". For
    // file "../src/Xerox/Xerox", "../src/Xerox/Xerox(45)" passes, while "../src/Xerox/Xerox()" and
    // "../src/Xerox/Xerox.cpp(45)" fail.
    if (source.size() < file.size() + 3 || source.compare(0, file.size(), file) != 0) return false;
    if (source[file.size()] != '(' || source.back() != ')') return false;
    // Takes what lies between the parentheses: it starts after the "(" at file.size() and leaves
    // out that character and the closing ")".
    const std::string line = source.substr(file.size() + 1, source.size() - file.size() - 2);
    return line.find_first_not_of("0123456789") == std::string::npos;
}

// Only Ex is caught; an exception of another type escapes and fails the test as an unexpected
// throw, and a call that returns is reported as a failure.
template <class Ex, class F>
void expectThrow(F f, const std::string& message, const std::string& file) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (Ex& e) {
        EXPECT_EQ(e.message, message);
        if (!file.empty()) {
            EXPECT_TRUE(namesFileAndLine(e.source, file)) << e.source;
        }
    }
}

}  // namespace

// Sequence: the copy request is accepted, two polls see state 12 (copying), and the third sees 24,
// which ends the wait, so 4 requests go out. The copy packet carries brightness 2 at byte 7, scale
// 100 at byte 11 and 3 copies at byte 15.
TEST_F(Scripted, CopyPollsUntilTheCopierLeavesCopying) {
    CXerox xerox(disp, fastXerox());
    board.Answer(kOk);
    board.Answer(copyState(12), 2);
    board.Answer(copyState(24));
    xerox.Copy(3, 100, 2, false);   // 24 is not an error of Copy itself
    auto sent = board.Requests();
    ASSERT_EQ(sent.size(), 4u);
    Bytes copy = packet({4, 6});
    putDWord(copy, 7, 2);
    putDWord(copy, 11, 100);
    putDWord(copy, 15, 3);
    EXPECT_EQ(sent[0], copy);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(sent[i], packet({4, 1}));
}

TEST_F(Scripted, CancelWaitsForReadyWithinItsBudget) {
    CXerox xerox(disp, fastXerox());   // 50 ms budget, 5 ms polls: 10 sleeps, 9 polls
    board.Answer(kOk);
    board.Answer(copyState(24), 9);
    // Nine answers of 24 run out the 50 ms budget; CancelPrinting is expected to return quietly
    // rather than throw.
    xerox.CancelPrinting();
    EXPECT_EQ(requests(), 1u + 9u);

    // A copier reporting 0 at its first poll ends the wait at once: one cancel and one poll.
    board.Answer(kOk);
    board.Answer(copyState(0));
    xerox.CancelPrinting();
    EXPECT_EQ(requests(), 10u + 2u);
}

// Rows run in order against one board, and answers a row leaves unused stay queued for the next
// one; this is why the stuck-copier row, which queues 500 answers and uses only some of them,
// comes last.
TEST_F(Scripted, CopierFailuresNameTheOperation) {
    CXerox xerox(disp, fastXerox());
    XeroxState s;
    unsigned tray;
    struct Row {
        const char* name;
        std::vector<Bytes> answers;   // nothing: the board stays silent
        std::function<void()> call;
        const char* message;
        size_t packets;
    } rows[] = {
        {"side 2 refused, no poll", {kRefused}, [&] { xerox.CopySide2(); }, "Copy side 2", 1},
        {"copy state answered as print state", {printState(0)}, [&] { xerox.GetCopyState(s); }, "GetCopyState", 1},
        {"print state answered as copy state", {copyState(0)}, [&] { xerox.GetPrintState(s); }, "GetPrintState", 1},
        {"tray answered by a standard answer", {kOk}, [&] { xerox.GetLotokNum(tray); }, "GetLotokNum", 1},
        {"set tray refused", {kRefused}, [&] { xerox.SetLotokNum(2); }, "SetLotokNum", 1},
        {"set tray answered by a copier packet", {copyState(0)}, [&] { xerox.SetLotokNum(1); }, "SetLotokNum", 1},
        {"init answered by another class", {packet({3, 10})}, [&] { xerox.IsInitDone(); }, "IsInitDone", 1},
        {"cancel refused", {kRefused}, [&] { xerox.CancelPrinting(); }, "Cancel printing", 1},
        {"copy answered by an unknown type", {packet({7, 1})}, [&] { xerox.Copy(1, 100, 2, false); }, "Copy", 1},
        {"poll during copy fails", {kOk, kRefused}, [&] { xerox.Copy(1, 100, 2, false); }, "GetCopyState", 2},
        {"copier stuck copying", {kOk}, [&] {
             // 500 copying answers are more than the roughly 60 polls that fit into the 300 ms
             // limit at 5 ms each, so Copy gives up while answers still remain queued.
             board.Answer(copyState(12), 500);
             xerox.Copy(1, 100, 2, false);
         }, "Copy", 0},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        size_t before = requests();
        for (auto& a : row.answers) board.Answer(a);
        expectThrow<XeroxException>(row.call, row.message, "../src/Xerox/Xerox");
        // A row with 0 packets skips the count, since how many polls fit into the time limit
        // varies.
        if (row.packets) {
            EXPECT_EQ(requests() - before, row.packets);
        }
    }
}

// The 500 queued copying answers outlast the 300 ms side-2 limit, so CopySide2 gives up with its
// own message.
TEST_F(Scripted, SecondSideGivesUpWhenTheCopierStaysCopying) {
    CXerox xerox(disp, fastXerox());
    board.Answer(kOk);
    board.Answer(copyState(12), 500);
    expectThrow<XeroxException>([&] { xerox.CopySide2(); }, "Copy side 2", "../src/Xerox/Xerox");
}

// The init flag is read from byte 20; 5 as well as 1 counts as done, and an all-zero reply counts
// as not done.
TEST_F(Scripted, InitDoneReadsAnyNonZeroByte) {
    CXerox xerox(disp, fastXerox());
    Bytes init = packet({4, 10});
    init[20] = 5;
    board.Answer(init);
    EXPECT_TRUE(xerox.IsInitDone());
    board.Answer(packet({4, 10}));
    EXPECT_FALSE(xerox.IsInitDone());
}

// The link path does not exist, so the exchange itself fails; the expected message is the exact
// text thrown, which is spelled differently from the method's name.
TEST(CopierWithoutBoard, ExchangeFailureIsSpelledAsTheBoardDoes) {
    CUsbProtocol none("/nonexistent/z7-board", devtest::fastLink());
    CPacketMasterDispatcher disp(none);
    CXerox xerox(disp);
    expectThrow<XeroxException>([&] { xerox.IsInitDone(); }, "ItInitDone", "../src/Xerox/Xerox");
}

// GiveChange sends one start packet (code 8, 1000 at byte 37), then polls with code 9 until a
// status reports done. given takes the last amount reported, here 800 rather than the 1000 asked
// for.
TEST_F(Scripted, GiveChangePollsUntilDone) {
    CMdbHard mdb(disp, fastMdb());
    board.Answer(kOk);
    board.Answer(changeStatus(300, false));
    board.Answer(changeStatus(500, false));
    board.Answer(changeStatus(800, true));
    unsigned given = 0;
    mdb.GiveChange(1000, given);
    EXPECT_EQ(given, 800u);
    auto sent = board.Requests();
    ASSERT_EQ(sent.size(), 4u);
    Bytes start = packet({3, 8});
    putDWord(start, 37, 1000);
    EXPECT_EQ(sent[0], start);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(sent[i], packet({3, 9}));
}

// The wrong-code rows use a reply code that belongs to another question: 12 (bill full) for money,
// 14 (coin state) for bill state, 13 for coin state, and 16 (change stock) for change status. Lock
// and money failures are expected to throw with an empty message.
TEST_F(Scripted, PaymentFailuresNameTheOperation) {
    CMdbHard mdb(disp, fastMdb());
    MdbCounters money;
    bool full;
    BillStates bill;
    CoinStates coin;
    unsigned sum, count, given;
    const std::string src = "../src/Mdb/MdbHard";
    struct Row {
        const char* name;
        std::vector<Bytes> answers;
        std::function<void()> check;
    } rows[] = {
        {"lock refused", {kRefused},
         [&] { expectThrow<MdbLockException>([&] { mdb.Lock(); }, "", src); }},
        {"unlock refused", {kRefused},
         [&] { expectThrow<MdbLockException>([&] { mdb.UnLock(); }, "Unlock", src); }},
        {"bill lock value answered by mdb packet", {packet({3, 4})},
         [&] { expectThrow<MdbLockException>([&] { mdb.BillSetLockValue(5); }, "Bill", src); }},
        {"money answered with code 12", {packet({3, 12})},
         [&] { expectThrow<MdbCountersException>([&] { mdb.GetAcceptedMoney(money); }, "", src); }},
        {"bill full answered by a copier packet", {packet({4, 12})},
         [&] { expectThrow<MdbStateException>([&] { mdb.GetBillFullFlag(full); }, "Bill full flag", src); }},
        {"bill state answered with code 14", {packet({3, 14})},
         [&] { expectThrow<MdbStateException>([&] { mdb.GetBillState(bill); }, "Bill state", src); }},
        {"coin state answered with code 13", {packet({3, 13})},
         [&] { expectThrow<MdbStateException>([&] { mdb.GetCoinState(coin); }, "Coin state", src); }},
        {"change stock answered by standard answer", {kOk},
         [&] { expectThrow<MdbCountersException>([&] { mdb.GetChange(sum, count); }, "GetChange", src); }},
        {"change start refused", {kRefused},
         [&] { expectThrow<MdbChangeException>([&] { mdb.GiveChange(100, given); }, "Can't start!", src); }},
        {"change status with wrong code", {kOk, packet({3, 16})},
         [&] { expectThrow<MdbChangeException>([&] { mdb.GiveChange(100, given); }, "Can't get status!", src); }},
        {"changer never done", {kOk},
         [&] {
             // Status answers that never report done outlast the 300 ms limit. The throw still
             // leaves given at the last amount reported, 100; this row is last because answers
             // remain queued.
             board.Answer(changeStatus(100, false), 500);
             expectThrow<MdbChangeException>([&] { mdb.GiveChange(1000, given); }, "Can't get status!", src);
             EXPECT_EQ(given, 100u);
         }},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (auto& a : row.answers) board.Answer(a);
        row.check();
    }
}

// total starts at 99 so the 0 read back shows the reply overwrote it; the change stock reply (code
// 16) carries the sum at byte 42 and the count at byte 46.
TEST_F(Scripted, PaymentRepliesAreCopiedOut) {
    CMdbHard mdb(disp, fastMdb());
    board.Answer(packet({3, 11}));
    MdbCounters money;
    money.total = 99;
    mdb.GetAcceptedMoney(money);
    EXPECT_EQ(money.total, 0u);
    Bytes stock = packet({3, 16});
    putDWord(stock, 42, 7000);
    putDWord(stock, 46, 30);
    board.Answer(stock);
    unsigned sum = 0, count = 0;
    mdb.GetChange(sum, count);
    EXPECT_EQ(sum, 7000u);
    EXPECT_EQ(count, 30u);
}

// A counter reply has class 2, the counter at byte 1, the command at byte 2 (1 read, 2 write) and
// a little-endian value from byte 3.
TEST_F(Scripted, CounterReadAndWriteChecks) {
    board.Answer(packet({2, 4, 1, 0x10, 0x27}));   // 10000
    CCounterHard counter(COUNTER_4, true, false, 0, disp);
    EXPECT_EQ(counter.Get(), 10000u);

    board.Answer(packet({2, 4, 2, 0x10, 0x27}));   // command 2 in a read answer
    expectThrow<CounterReadException>([&] { counter.read(); }, "", "");

    // A refused write throws CounterUpdateException, yet the cached value has already moved to
    // 10005.
    board.Answer(kRefused);
    EXPECT_THROW(counter.Inc(5), CounterUpdateException);
    EXPECT_EQ(counter.Get(), 10005u);   // the cache keeps the new figure

    board.Answer(kOk);
    // The write carries the full new value, 10006 = 0x2716, sent as 0x16 0x27, not the increment
    // of 1.
    counter.Inc(1);
    EXPECT_EQ(board.Requests().back(), packet({2, 4, 2, 0x16, 0x27}));   // the whole value
}

// Dec clamps at 0 (3 - 5 gives 0), and Inc wraps in unsigned arithmetic (4294967295 + 1 gives 0).
// Reset loads the counter's reset value, and a counter without the reset or decrement right throws
// and keeps its value.
TEST(Counters, RulesOfResetAndDecrement) {
    CUsbProtocol none("/nonexistent/z7-board", devtest::fastLink());
    CPacketMasterDispatcher disp(none);
    // Without a board the counters start at 0 and every write fails, but
    // the cached value still changes and the rules still hold.
    struct Row {
        const char* name;
        CounterDesc desc;
        bool resetable, decrementable;
        unsigned resetValue, start;
        std::function<void(CCounterIface&)> op;
        unsigned expected;
        bool rejected;   // the rule refused: nothing changes
    } rows[] = {
        {"dec below zero stops at 0", COUNTER_1, true, true, 0, 3, [](CCounterIface& c) { c.Dec(5); }, 0, false},
        {"dec to exactly zero", COUNTER_1, true, true, 0, 3, [](CCounterIface& c) { c.Dec(3); }, 0, false},
        {"reset toner to 8000", COUNTER_9, true, true, 8000, 5, [](CCounterIface& c) { c.Reset(); }, 8000, false},
        {"reset drum to 20000", COUNTER_10, true, true, 20000, 5, [](CCounterIface& c) { c.Reset(); }, 20000, false},
        {"inc wraps", COUNTER_15, false, false, 0, 4294967295u, [](CCounterIface& c) { c.Inc(1); }, 0, false},
        {"reset not allowed", COUNTER_0, false, true, 0, 7, [](CCounterIface& c) { c.Reset(); }, 7, true},
        {"dec not allowed", COUNTER_2, true, false, 0, 7, [](CCounterIface& c) { c.Dec(1); }, 7, true},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        CCounterHard c(row.desc, row.resetable, row.decrementable, row.resetValue, disp);
        EXPECT_EQ(c.Get(), 0u);
        // Sets the cached value directly after checking the 0 start, so each row starts from its
        // own figure without a board.
        c.value = row.start;
        bool rejected = false;
        try {
            row.op(c);
        } catch (CounterNonResetableException&) {
            rejected = true;
        } catch (CounterNonDecrementableException&) {
            rejected = true;
        } catch (CounterUpdateException&) {
        }
        EXPECT_EQ(rejected, row.rejected);
        EXPECT_EQ(c.Get(), row.expected);
    }
}

// The bad and good rows bracket the ranges as copies 1..1000, scale 60..400 and brightness 0..4.
// {0,10,9} reports numCopies and {5,500,7} reports Scale, so copies are checked before scale and
// scale before brightness.
TEST_F(Scripted, CopyJobChecksParametersBeforeSending) {
    CXerox xerox(disp, fastXerox());
    CCopy::Timing t;
    t.pollMs = 5;
    t.readyLimitMs = 200;
    CCopy job(xerox, t);
    struct Row {
        unsigned copies, scale, brightness;
        const char* message;
    } bad[] = {
        {0, 100, 2, "numCopies"},  {1001, 100, 2, "numCopies"}, {1, 59, 2, "Scale"},
        {1, 401, 2, "Scale"},      {1, 100, 5, "Brightness"},   {0, 10, 9, "numCopies"},
        {5, 500, 7, "Scale"},
    };
    for (auto& row : bad) {
        SCOPED_TRACE(std::to_string(row.copies) + "," + std::to_string(row.scale) + "," +
                     std::to_string(row.brightness));
        expectThrow<CopyParamException>([&] { job.MakeCopy(row.copies, row.scale, row.brightness, false); },
                                        row.message, "../src/Copy/Copy");
    }
    // All bad parameters are refused before anything reaches the board.
    EXPECT_EQ(requests(), 0u);

    struct Good { unsigned copies, scale, brightness; bool duplex; } good[] = {
        {1, 60, 0, false}, {1000, 400, 4, true}};
    for (auto& row : good) {
        board.Answer(kOk);
        // Two ready answers: one for Copy's own poll and one for the job's wait for ready.
        board.Answer(copyState(0), 2);
        EXPECT_NO_THROW(job.MakeCopy(row.copies, row.scale, row.brightness, row.duplex));
    }
}

TEST_F(Scripted, CopyJobWaitsForReady) {
    CXerox xerox(disp, fastXerox());
    CCopy::Timing t;
    t.pollMs = 5;
    t.readyLimitMs = 200;
    CCopy job(xerox, t);

    // Copy's poll ends on 24, then the job polls again through 24 until 0, for 4 requests in all.
    board.Answer(kOk);
    board.Answer(copyState(24));        // Copy's own poll: left copying
    board.Answer(copyState(24));
    board.Answer(copyState(0));
    job.MakeCopy(1, 100, 2, false);
    EXPECT_EQ(requests(), 4u);

    board.Answer(kOk);
    board.Answer(copyState(0));
    // After Copy's poll reads 0, the job's wait receives state 2 and ends the job with
    // CopyXeroxStateException.
    board.Answer(copyState(2));
    expectThrow<CopyXeroxStateException>([&] { job.MakeCopy(1, 100, 2, false); }, "", "../src/Copy/Copy");

    board.Answer(kOk);
    // An endless no-paper state keeps the job waiting until its 200 ms ready limit runs out, and
    // then it throws.
    board.Answer(copyState(24), 500);   // out of paper for good
    expectThrow<CopyXeroxStateException>([&] { job.MakeCopy(1, 100, 2, false); }, "", "../src/Copy/Copy");
}

TEST(CopyJob, ParseXeroxState) {
    // The link points nowhere, so nothing here needs a board; ParseXeroxState works only on the
    // state it is given.
    CUsbProtocol none("/nonexistent/z7-board", devtest::fastLink());
    CPacketMasterDispatcher disp(none);
    CXerox xerox(disp);
    CCopy job(xerox);
    bool done = false;
    // No paper means keep waiting: done stays false and nothing is thrown.
    job.ParseXeroxState(XEROX_NO_PAPER, done);
    EXPECT_FALSE(done);
    job.ParseXeroxState(XEROX_READY, done);
    EXPECT_TRUE(done);
    job.ParseXeroxState(XEROX_PRINTING, done);
    EXPECT_TRUE(done);   // left unchanged
    // A copier that is not connected ends the job with an exception instead of a flag.
    EXPECT_THROW(job.ParseXeroxState(XEROX_NOT_CONNECTED, done), CopyXeroxStateException);
}
