// The board simulator as the kiosk meets it: the device classes over its
// pseudo-terminal, its money rules, its counters file and each link fault.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "BoardSupport.h"
#include "ChildProcess.h"
#include "Counters/CountersHard.h"
#include "Mdb/MdbHard.h"
#include "Xerox/Xerox.h"

using devtest::SimBoard;

namespace {

// A simulator and the kiosk's side of the link to it.
class Sim : public ::testing::Test {
protected:
    // Constructs the fixture on a simulator that is already serving, because sim is declared
    // before link and disp and is built first.
    Sim() { Connect(); }
    // Drops the dispatcher before it replaces the protocol, since the dispatcher holds a reference
    // to *link; replacing link first would leave disp pointing at a destroyed protocol for a
    // moment.
    void Connect() {
        disp.reset();
        link.reset(new CUsbProtocol(sim.link, devtest::fastLink()));
        disp.reset(new CPacketMasterDispatcher(*link));
    }
    // Builds a copier client that polls every 5 ms, so copy waits in these tests take
    // milliseconds.
    CXerox Xerox() {
        CXerox::Timing t;
        t.pollMs = 5;
        return CXerox(*disp, t);
    }
    CMdbHard Mdb() {
        CMdbHard::Timing t;
        t.statusPollMs = 5;
        return CMdbHard(*disp, t);
    }
    // Probes the link with one init-done exchange; only whether the exchange threw matters, and
    // the reported init state is ignored.
    bool Answers() {
        try {
            CXerox x(*disp);
            x.IsInitDone();
            return true;
        } catch (XeroxException&) {
            return false;
        }
    }

    // Declared first, so the simulator is up before the link opens its path and is torn down only
    // after the link and dispatcher.
    SimBoard sim;
    std::unique_ptr<CUsbProtocol> link;
    std::unique_ptr<CPacketMasterDispatcher> disp;
};

}  // namespace

// The log is expected to mark requests with "<-" and answers with "->", each naming the class, the
// code and its number.
TEST_F(Sim, AnswersVersionAndLogsReadably) {
    EXPECT_EQ(link->GetBoardVersion(), "Z7-BOARDSIM 1.0");
    auto xerox = Xerox();
    unsigned tray = 0;
    xerox.SetLotokNum(2);
    xerox.GetLotokNum(tray);
    EXPECT_EQ(tray, 2u);
    std::string log = sim.Log();
    EXPECT_NE(log.find("<- xerox SET_TRAY (3)"), std::string::npos) << log;
    EXPECT_NE(log.find("-> std result=1"), std::string::npos) << log;
    EXPECT_NE(log.find("-> xerox ANS_TRAY (5)"), std::string::npos) << log;
}

// Worked totals: 100 + 50 + 1000 + 5000 = 6150 is accepted, and the bad coin 30 adds nothing; the
// 50 and 1000 coins go to the cash box (1050 from 2 coins). The second read returns 0 because
// reported money is cleared. Refused = 100 + 5000 while locked + 500 with the changer down = 5600,
// and stock = 21 × 100 + 10 × 500 = 7100.
TEST_F(Sim, MoneyIsTakenOnlyWhileUnlockedAndReportedOnce) {
    auto mdb = Mdb();
    mdb.Lock();
    EXPECT_EQ(sim.Control("coin 100"), "ok refused 100 (locked)");
    EXPECT_EQ(sim.Control("bill 5000"), "ok refused 5000 (locked)");
    MdbCounters m;
    mdb.GetAcceptedMoney(m);
    EXPECT_EQ(m.total, 0u);

    mdb.UnLock();
    EXPECT_EQ(sim.Control("coin 100"), "ok accepted 100 tube");
    EXPECT_EQ(sim.Control("coin 50"), "ok accepted 50 cashbox");
    EXPECT_EQ(sim.Control("coin 1000"), "ok accepted 1000 cashbox");
    EXPECT_EQ(sim.Control("bill 5000"), "ok accepted 5000");
    EXPECT_EQ(sim.Control("coin 30").compare(0, 5, "error"), 0);
    mdb.GetAcceptedMoney(m);
    EXPECT_EQ(m.total, 6150u);
    EXPECT_EQ(m.billSum, 5000u);
    EXPECT_EQ(m.billCount, 1u);
    EXPECT_EQ(m.tubeCoinSum, 100u);
    EXPECT_EQ(m.tubeCoinCount, 1u);
    EXPECT_EQ(m.cashboxCoinSum, 1050u);
    EXPECT_EQ(m.cashboxCoinCount, 2u);
    mdb.GetAcceptedMoney(m);
    EXPECT_EQ(m.total, 0u) << "reported twice";

    sim.Control("coin-state 3");
    EXPECT_EQ(sim.Control("coin 500"), "ok refused 500 (changer not working)");
    CoinStates coin;
    mdb.GetCoinState(coin);
    EXPECT_EQ(coin, 3);
    EXPECT_EQ(sim.Control("ledger"), "ok accepted=6150 refused=5600 paid=0 tubes=100:21,500:10 stock=7100");
}

// A 100 tube at 50 coins is full (51 is refused by the control channel), so the next 100 coin goes
// to the cash box while 500s still go to their tube.
TEST_F(Sim, FullTubeSendsCoinsToTheCashBox) {
    sim.Control("tubes 100:50");
    EXPECT_EQ(sim.Control("coin 100"), "ok accepted 100 cashbox");
    EXPECT_EQ(sim.Control("coin 500"), "ok accepted 500 tube");
}

// sum and count start at 1, so reading 0 proves that GetChange wrote them. Stock is 3 × 100 + 1 ×
// 500 = 800, so a request for 1000 pays only 800.
TEST_F(Sim, PayoutFromShortTubesPaysLess) {
    auto mdb = Mdb();
    ASSERT_EQ(sim.Control("tubes 100:3,500:1"), "ok stock 800");
    unsigned given = 0, sum = 1, count = 1;
    mdb.GiveChange(1000, given);
    EXPECT_EQ(given, 800u);
    mdb.GetChange(sum, count);
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(count, 0u);

    // After the reset the stock is 20 × 100 + 10 × 500 = 7000; paying 1200 leaves 18 and 8 coins,
    // that is 1800 + 4000 = 5800 in 26 coins. The ledger's paid figure adds the earlier 800 to
    // this 1200.
    sim.Control("tubes 100:20,500:10");
    mdb.GiveChange(1200, given);
    EXPECT_EQ(given, 1200u);
    mdb.GetChange(sum, count);
    EXPECT_EQ(sum, 5800u);   // two 500s and two 100s went out
    EXPECT_EQ(count, 26u);
    EXPECT_EQ(sim.Control("ledger"), "ok accepted=0 refused=0 paid=2000 tubes=100:18,500:8 stock=5800");
}

// Copy takes copies, scale, brightness and duplex in that order. A duplex copy leaves one second
// side pending, so only the first CopySide2 succeeds.
TEST_F(Sim, CopierCopiesAndReportsFaults) {
    auto xerox = Xerox();
    EXPECT_TRUE(xerox.IsInitDone());
    XeroxState s;
    xerox.Copy(2, 100, 2, true);
    xerox.GetCopyState(s);
    EXPECT_EQ(s, XEROX_READY);
    xerox.CopySide2();
    EXPECT_THROW(xerox.CopySide2(), XeroxException);   // no second side pending

    // Fault 24 reads back as XEROX_NO_PAPER, and the copier refuses new copies until copier-state
    // 0 clears it.
    sim.Control("copy-fault 24");
    xerox.Copy(1, 100, 2, false);
    xerox.GetCopyState(s);
    EXPECT_EQ(s, XEROX_NO_PAPER);
    EXPECT_THROW(xerox.Copy(1, 100, 2, false), XeroxException);   // refused while faulty
    sim.Control("copier-state 0");

    sim.Control("print-begin");
    xerox.GetPrintState(s);
    EXPECT_EQ(s, XEROX_PRINTING);
    sim.Control("print-end");
    xerox.GetPrintState(s);
    EXPECT_EQ(s, XEROX_READY);
    sim.Control("copier-state 34");
    xerox.GetPrintState(s);
    EXPECT_EQ(s, XEROX_DOOR_OPEN);
}

// A 60 s init delay keeps the copier uninitialised for the whole test unless the control command
// ends it early.
TEST(SimStartup, InitDoneAfterTheDelayOrOnCommand) {
    SimBoard sim({"--init-delay", "60000"});
    CUsbProtocol link(sim.link, devtest::fastLink());
    CPacketMasterDispatcher disp(link);
    CXerox xerox(disp);
    EXPECT_FALSE(xerox.IsInitDone());
    EXPECT_THROW(xerox.Copy(1, 100, 2, false), XeroxException);   // not ready to copy
    EXPECT_EQ(sim.Control("copier-init-done"), "ok");
    EXPECT_TRUE(xerox.IsInitDone());
}

// The counters are written inside a block so their objects are gone before the file is checked.
// The control reply lists all 19 counters from COUNTER_0 up: slot 8 holds the 500 added and slot 9
// the toner reset value 8000.
TEST_F(Sim, CountersSurviveARestart) {
    {
        CCounterHard paper(COUNTER_8, true, true, 0, *disp);
        paper.Inc(500);
        CCounterHard toner(COUNTER_9, true, true, 8000, *disp);
        toner.Reset();
    }
    EXPECT_EQ(sim.Control("counters"), "ok 0 0 0 0 0 0 0 0 500 8000 0 0 0 0 0 0 0 0 0");
    // Closes the kiosk's side before the simulator restarts on the same link path; Connect then
    // rebuilds both the dispatcher and the link.
    link.reset();
    sim.Restart();
    Connect();
    CCounterHard paper(COUNTER_8, true, true, 0, *disp);
    EXPECT_EQ(paper.Get(), 500u);
    CCounterHard toner(COUNTER_9, true, true, 8000, *disp);
    EXPECT_EQ(toner.Get(), 8000u);
    struct stat st;
    // The counters file is expected to be written through a ".tmp" file that must not remain after
    // a clean stop.
    EXPECT_NE(::stat((sim.state + ".tmp").c_str(), &st), 0) << "temporary file left behind";
}

TEST(SimStartup, BrokenCountersFileIsRefusedAndKept) {
    std::string dir = z7test::makeTempDir("z7simbad");
    std::string state = dir + "/counters";
    const std::string broken = "0 12\n1 oops\n";
    z7test::writeFile(state, broken);
    std::string out;
    // 2>&1 folds the simulator's error message into out, so the test can look for the line number
    // of the bad entry "1 oops".
    int status = devtest::runCommand(std::string(Z7_BOARDSIM) + " --link " + dir + "/board --state " +
                                         state + " --control " + dir + "/ctl 2>&1",
                                     out);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("line 2"), std::string::npos) << out;
    EXPECT_EQ(z7test::readFile(state), broken);
    z7test::removeTree(dir);
}

// Each bad command must be answered with a line starting "error ", and the board must still serve
// the kiosk afterwards, e.g. "tubes 100:51" (above the 50 a tube holds) or "tubes 200:5" (no such
// tube).
TEST_F(Sim, ControlChannelRefusesBadCommands) {
    const char* bad[] = {"", "fly", "coin", "coin x", "coin 100 200", "tubes 100", "tubes 200:5",
                         "tubes 100:51", "coin-state 300", "link", "link drop", "link wobble",
                         "bill-full 2", "counters 1"};
    for (const char* cmd : bad) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(sim.Control(cmd).compare(0, 6, "error "), 0);
    }
    EXPECT_TRUE(Answers());
}

// A fault whose answer arrives late needs settleMs before the next row, or that answer would land
// in the next row's exchange; "link delay 500" misses the 300 ms wait, and 400 ms more lets it
// pass.
TEST_F(Sim, LinkFaults) {
    struct Row {
        const char* command;
        bool answered;   // does the next exchange get through?
        int settleMs;    // for a late answer to pass before the next row
    } rows[] = {
        {"link drop 1", false, 0},
        {"link corrupt 1", false, 0},
        {"link garbage 40", true, 0},
        {"link delay 50", true, 0},      // well inside the 300 ms the test link waits
        {"link delay 500", false, 400},
        {"link stall", false, 0},
    };
    // Each row restores the link and reconnects, so every row starts from a working link whatever
    // the previous one did.
    for (auto& row : rows) {
        SCOPED_TRACE(row.command);
        ASSERT_EQ(sim.Control(row.command), "ok");
        EXPECT_EQ(Answers(), row.answered);
        sim.Control("link ok");
        ::usleep(row.settleMs * 1000);
        Connect();   // a failed exchange loses the link for good
        EXPECT_TRUE(Answers()) << "not answering after link ok";
    }
    std::string log = sim.Log();
    EXPECT_NE(log.find("[link drop: not answered]"), std::string::npos);
    EXPECT_NE(log.find("[link corrupt: bit flipped"), std::string::npos);
    EXPECT_NE(log.find("[link garbage: 40 bytes before]"), std::string::npos);
}

TEST_F(Sim, AnswersNobodyReadsDoNotStallTheSimulator) {
    // The kiosk gives up before the late answer comes and then reads
    // nothing more, so the line fills up behind the garbage.
    ASSERT_EQ(sim.Control("link delay 400"), "ok");
    // 200000 bytes of garbage are more than the line can hold while nobody reads, which is what
    // forces the simulator to cope with a full line.
    ASSERT_EQ(sim.Control("link garbage 200000"), "ok");
    EXPECT_FALSE(Answers());
    ::usleep(600 * 1000);
    EXPECT_EQ(sim.Control("state").compare(0, 3, "ok "), 0) << "control channel stalled";
    // 0 means it exited on SIGTERM by itself; a forced kill would report 128 + 9.
    EXPECT_EQ(sim.Stop(), 0) << "did not stop on SIGTERM";
}

// "link drop 2" swallows exactly two requests; each failed exchange loses the link, so the test
// reconnects before each following probe.
TEST_F(Sim, DropLeavesOnlyTheNextRequestsUnanswered) {
    sim.Control("link drop 2");
    EXPECT_FALSE(Answers());
    Connect();
    EXPECT_FALSE(Answers());
    Connect();
    EXPECT_TRUE(Answers());
}

// lstat checks the path itself, so a leftover link counts as present even if what it points to is
// gone.
TEST(SimStartup, StopRemovesTheLink) {
    SimBoard sim;
    struct stat st;
    ASSERT_EQ(::lstat(sim.link.c_str(), &st), 0);
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_NE(::lstat(sim.link.c_str(), &st), 0);
    EXPECT_NE(::lstat(sim.control.c_str(), &st), 0);
}

// Writes three bare carriage returns straight into the link; the simulator must skip them without
// logging them as unknown and still answer the next request.
TEST_F(Sim, LoneEndMarksAreIgnored) {
    int fd = ::open(sim.link.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\r\r\r", 3), 3);
    ::close(fd);
    EXPECT_TRUE(Answers());
    EXPECT_EQ(sim.Log().find("unknown"), std::string::npos);
}

// At 150 ms a coin, paying 600 as a 500 and a 100 takes about 300 ms, so the first poll sees it
// unfinished and the poll 400 ms later sees all 600 paid.
TEST(SimPayout, StatusPollsReportProgressUntilDone) {
    SimBoard sim({"--coin-ms", "150"});
    CUsbProtocol link(sim.link, devtest::fastLink());
    CPacketMasterDispatcher disp(link);
    struct Status {
        bool right, done;
        unsigned paid;
    };
    // Exchange hands back a new answer through raw, which the unique_ptr takes over; an answer of
    // any other class reads as a wrong reply.
    auto status = [&]() {
        CMdbPacket poll(MDB_CMD_GET_CHANGE_STATUS);
        CPacket* raw = nullptr;
        disp.Exchange(&poll, &raw);
        std::unique_ptr<CPacket> answer(raw);
        auto* mdb = dynamic_cast<CMdbPacket*>(answer.get());
        if (!mdb) return Status{false, false, 0};
        return Status{mdb->cmd == MDB_ANS_CHANGE_STATUS, mdb->changeDone, mdb->changeAmount};
    };
    // The two-argument form with true builds a give-change request (code 8, amount at byte 37).
    CMdbPacket start(600, true);   // a 500 and a 100: two coins
    CPacket* raw = nullptr;
    disp.Exchange(&start, &raw);
    std::unique_ptr<CPacket> ack(raw);
    ASSERT_NE(dynamic_cast<CStandartAnswerPacket*>(ack.get()), nullptr);

    Status first = status();
    EXPECT_TRUE(first.right);
    EXPECT_FALSE(first.done);
    EXPECT_LT(first.paid, 600u);
    ::usleep(400 * 1000);
    Status last = status();
    EXPECT_TRUE(last.done);
    EXPECT_EQ(last.paid, 600u);
}
