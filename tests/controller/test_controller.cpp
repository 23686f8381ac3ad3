// The controller's credit, money, change, blocking and fault rules against
// the board simulator over a pseudo-terminal.

#include <glibmm.h>
#include <gtest/gtest.h>

#include <functional>

#include "Core/locale.h"
#include "KioskRig.h"
#include "UsbBus.h"

using kiosktest::KioskRig;

namespace {

// Counter ids on the board.
enum { kAllMoney = 0, kMoneySum = 1, kBillSum = 2, kBillCount = 3, kCoinSum = 4, kCoinCount = 5, kPaper = 8 };

// Fixture for single-kiosk tests: each test gets its own default KioskRig in rig, while table
// tests that need a fresh kiosk per case build a local KioskRig and leave this one unused.
class Controller : public ::testing::Test {
protected:
    // The printer switch in z7test is process-wide rather than per rig, so a test that unplugs it
    // and stops early would otherwise leave every later test with a missing printer.
    void TearDown() override { z7test::setPrinterPlugged(true); }
    KioskRig rig;
};

}  // namespace

// Each case sets up one kiosk, runs one periodic exec, then checks the verdict, the reason text,
// the paper-limit flag and the simulator's payment lock. Together the cases fix the precedence of
// reasons: latched copier fault, then both payment devices down, then paper, then printer. A paper
// shortage alone locks payment but still lets remaining credit be spent: with 30 sheets and credit
// 100 the kiosk is not blocked, yet the lock reads "locked".
TEST_F(Controller, BlockingVerdictReasonAndPaymentLock) {
    struct Case {
        const char* name;
        // Runs after Start and before exec, so whatever it changes is what the first periodic run
        // sees.
        std::function<void(KioskRig&, CAlgoritm&)> setup;
        bool blocked;
        const char* reason;
        bool paperShort;
        const char* lock;
    };
    const Case cases[] = {
        {"everything works", [](KioskRig&, CAlgoritm& a) { a.addPaper(500); },
         false, "", false, "unlocked"},
        {"paper short, no credit", [](KioskRig&, CAlgoritm& a) { a.addPaper(30); },
         true, Locale::msgXeroxNoPaper, true, "locked"},
        {"paper short, credit left", [](KioskRig&, CAlgoritm& a) { a.addPaper(30); a.balance = 100; },
         false, "", true, "locked"},
        {"paper at the limit, printer missing", [](KioskRig&, CAlgoritm& a) {
             // 50 sheets does not raise the paper limit (paperShort is false), yet the expected
             // reason is the paper message, not the missing printer.
             a.addPaper(50);
             z7test::setPrinterPlugged(false);
         }, true, Locale::msgXeroxNoPaper, false, "locked"},
        {"no paper at all, credit left", [](KioskRig&, CAlgoritm& a) { a.balance = 100; },
         true, Locale::msgXeroxNoPaper, true, "locked"},
        {"printer missing", [](KioskRig&, CAlgoritm& a) {
             a.addPaper(500);
             z7test::setPrinterPlugged(false);
         }, true, Locale::msgPrinterNotConnected, false, "locked"},
        {"both payment devices down comes before the printer", [](KioskRig& r, CAlgoritm& a) {
             a.addPaper(500);
             // These commands put each payment device into a failed state in the simulator; only
             // both together produce the payment-device reason.
             r.Sim("coin-state 1");
             r.Sim("bill-state 1");
             z7test::setPrinterPlugged(false);
         }, true, Locale::msgMdbError, false, "locked"},
        {"one payment device down is no reason", [](KioskRig& r, CAlgoritm& a) {
             a.addPaper(500);
             r.Sim("coin-state 1");
             z7test::setPrinterPlugged(false);
         }, true, Locale::msgPrinterNotConnected, false, "locked"},
        {"latched fault comes before the payment devices", [](KioskRig& r, CAlgoritm& a) {
             a.addPaper(500);
             // Writing the latch directly sets the fault without any copier poll.
             a.lastXeroxError = XEROX_DOOR_OPEN;
             r.Sim("coin-state 1");
             r.Sim("bill-state 1");
         }, true, Locale::msgXeroxDoorOpen, false, "locked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case keeps simulator state, board counters and the controller from
        // leaking between cases.
        KioskRig r;
        CAlgoritm& a = r.Start();
        c.setup(r, a);
        a.exec();
        // Preset to a non-empty text so the check proves isBlocked overwrites it, also with ""
        // when the kiosk is not blocked.
        std::string reason = "stale";
        EXPECT_EQ(a.isBlocked(&reason), c.blocked);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(a.isPaperLimitActive(), c.paperShort);
        EXPECT_EQ(r.SimField("state", "lock"), c.lock);
        // TearDown runs only once after the whole loop, so the printer is plugged back in here
        // before the next case.
        z7test::setPrinterPlugged(true);
    }
}

// With a latched door fault and a stalled link, the reason reported afterwards is the lost board,
// which therefore ranks above the latched fault.
TEST_F(Controller, LostBoardIsTheFirstReason) {
    CAlgoritm& a = rig.Start();
    a.addPaper(500);
    a.lastXeroxError = XEROX_DOOR_OPEN;
    // From here on the simulator stops answering on the link.
    rig.Sim("link stall");
    // Releasing the latched fault needs the copier: that failure reaches
    // the caller, and the failed exchange loses the board.
    EXPECT_THROW(a.getBalance(), XeroxException);
    std::string reason;
    EXPECT_TRUE(a.isBlocked(&reason));
    EXPECT_EQ(reason, Locale::msgBoardNotConnected);
}

// Walks the credit across the 50000 boundary and back: 49999 stays unlocked, 50000 locks, and
// dropping to 49999 again unlocks, so each exec recomputes the lock instead of keeping it.
TEST_F(Controller, CreditAbove49999LocksPayment) {
    const struct {
        unsigned credit;
        const char* lock;
    } cases[] = {{49999, "unlocked"}, {50000, "locked"}, {49999, "unlocked"}};
    CAlgoritm& a = rig.Start();
    a.addPaper(500);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credit);
        a.balance = c.credit;
        a.exec();
        EXPECT_EQ(rig.SimField("state", "lock"), c.lock);
    }
}

// Each case shows the copier a state, polls once through getBalance, then changes the copier's
// state and runs exec to see whether the latch is released. Hardware fault 40 is released as soon
// as the copier shows anything else, while the open door and the empty tray persist after the
// copier returns to 0.
TEST_F(Controller, CopierFaultsLatchAndRelease) {
    struct Case {
        const char* name;
        int state;
        bool trayConfigured;
        int latched;          // after the poll that sees the state
        const char* reason;
        int later;            // the copier's state afterwards
        int afterRun;         // after the first periodic run that sees it
    };
    const Case cases[] = {
        {"hardware fault clears itself", 40, true, 40, Locale::msgXeroxHardErr, 0, 0},
        {"hardware fault gives way to any other state", 40, true, 40, Locale::msgXeroxHardErr, 12, 0},
        {"hardware fault still shown stays", 40, true, 40, Locale::msgXeroxHardErr, 40, 40},
        {"open door stays until restart", 34, true, 34, Locale::msgXeroxDoorOpen, 0, 34},
        {"empty tray before the tray is chosen is no fault", 24, false, 0, "", 0, 0},
        {"empty tray stays until paper is added", 24, true, 24, Locale::msgXeroxNoPaper, 0, 24},
        {"soft fault is never latched", 3, true, 0, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KioskRig r;
        CAlgoritm& a = r.Start();
        a.addPaper(500);
        // setXeroxUseLot2 marks the tray as chosen; without it an empty tray (24) is not treated
        // as a fault.
        if (c.trayConfigured) a.setXeroxUseLot2(false);
        r.Sim("copier-state " + std::to_string(c.state));
        // The balance poll also reads the copier's state, which is where a fault gets latched.
        a.getBalance();
        EXPECT_EQ(int(a.lastXeroxError), c.latched);
        std::string reason;
        // Only the reason text is checked here; the verdict itself is ignored.
        a.isBlocked(&reason);
        EXPECT_EQ(reason, c.reason);
        r.Sim("copier-state " + std::to_string(c.later));
        // The periodic run is where a latched fault is weighed against the copier's current state.
        a.exec();
        EXPECT_EQ(int(a.lastXeroxError), c.afterRun);
    }
}

// Choosing tray 2 is forwarded to the simulator; an empty-tray report then zeroes both the
// controller's paper count and the board's, and only addPaper with the copier no longer reporting
// empty clears the latch.
TEST_F(Controller, EmptyTrayResetsPaperAndOnlyAddPaperReleasesIt) {
    CAlgoritm& a = rig.Start();
    a.addPaper(500);
    a.setXeroxUseLot2(true);
    EXPECT_EQ(rig.SimField("state", "tray"), "2");
    rig.Sim("copier-state 24");
    a.getBalance();
    EXPECT_EQ(a.paperLeft.Get(), 0u);
    EXPECT_EQ(rig.SimCounters()[kPaper], 0u);
    // addPaper still succeeds and counts the sheets while the copier reports empty; it just leaves
    // the latch set.
    EXPECT_TRUE(a.addPaper(100));
    EXPECT_EQ(int(a.lastXeroxError), XEROX_NO_PAPER) << "the copier still reports an empty tray";
    rig.Sim("copier-state 0");
    EXPECT_TRUE(a.addPaper(100));
    EXPECT_EQ(int(a.lastXeroxError), 0);
    // The earlier 500 sheets were wiped by the empty tray, so 0 + 100 + 100 gives 200.
    EXPECT_EQ(a.paperLeft.Get(), 200u);
}

// Feeds states straight to processXeroxError after resetting toner and drum (8000 and 20000, as
// the cases show): 25, 46 and 56 empty the toner and leave the drum, 26 empties the drum and
// leaves the toner.
TEST_F(Controller, FaultsEmptyTonerAndDrum) {
    const struct {
        int state;
        unsigned toner, drum;
    } cases[] = {{25, 0, 20000}, {46, 0, 20000}, {56, 0, 20000}, {26, 8000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        KioskRig r;
        CAlgoritm& a = r.Start();
        a.resetToner();
        a.resetDrum();
        a.processXeroxError(XeroxState(c.state));
        EXPECT_EQ(a.tonerLeft.Get(), c.toner);
        EXPECT_EQ(a.drumLeft.Get(), c.drum);
    }
}

// Three payments add up to 6100 of credit. The coin that goes to a tube counts in both total money
// counters but not in the coin sum or coin count, which only see the 1000 coin.
TEST_F(Controller, MoneyIsCreditedAndBookedOnce) {
    CAlgoritm& a = rig.Start();
    a.addPaper(500);
    // The first exec unlocks the payment devices so the simulator accepts the coins.
    a.exec();
    rig.Sim("coin 100");   // to a tube: change stock, not the cash box
    rig.Sim("coin 1000");  // to the cash box
    rig.Sim("bill 5000");
    EXPECT_EQ(a.getBalance(), 6100u);
    // A second poll returning 6100 rather than 12200 shows each device report is credited only
    // once.
    EXPECT_EQ(a.getBalance(), 6100u) << "each report is taken once";
    std::vector<unsigned> board = rig.SimCounters();
    const struct {
        int id;
        unsigned value;
    } expected[] = {{kAllMoney, 6100}, {kMoneySum, 6100}, {kBillSum, 5000},
                    {kBillCount, 1},   {kCoinSum, 1000},  {kCoinCount, 1}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(board[e.id], e.value);
    }
}

// With change loading enabled, a coin adds to the change stock only: no credit, and neither money
// counter moves.
TEST_F(Controller, MoneyLoadedAsChangeIsNeitherCreditedNorBooked) {
    CAlgoritm& a = rig.Start();
    a.addPaper(500);
    a.exec();
    // Reads the current stock from the board first, so the comparison below starts from a fresh
    // baseline.
    a.updateChangeCounters();
    unsigned stock = a.changeSum;
    a.changeLoadEnable(true);
    rig.Sim("coin 500");
    EXPECT_EQ(a.getBalance(), 0u);
    EXPECT_EQ(a.changeSum, stock + 500);
    EXPECT_EQ(rig.SimCounters()[kAllMoney], 0u);
    EXPECT_EQ(rig.SimCounters()[kMoneySum], 0u);
}

// Change goes out in portions, payment stops at the first portion the tubes cannot cover, and the
// rest stays as credit. For tubes 100:0,500:32 the stock is 16000: the first 10000 portion is paid
// in full, the second pays only 6000, so 16000 is paid and 25000 - 16000 = 9000 remains.
TEST_F(Controller, ChangeIsPaidInPortionsAndStopsWhenTubesRunShort) {
    struct Case {
        const char* name;
        const char* tubes;
        unsigned credit, paid, left;
    };
    const Case cases[] = {
        {"tubes pay in full", "100:50,500:50", 25000, 25000, 0},
        {"tubes run short", "100:10,500:10", 25000, 6000, 19000},
        {"second portion runs short", "100:0,500:32", 25000, 16000, 9000},
        {"nothing to pay", "100:10,500:10", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KioskRig r;
        CAlgoritm& a = r.Start();
        a.addPaper(500);
        r.Sim(std::string("tubes ") + c.tubes);
        // Both money counters start at 30000 so subtracting any payout up to 25000 stays above
        // zero; the board is expected to end at 30000 minus what was paid.
        a.allMoney.Inc(30000);
        a.moneySum.Inc(30000);
        a.balance = c.credit;
        // deliverChange is expected to clear this flag whether it paid in full, in part or
        // nothing.
        a.changeAllowed = true;
        a.deliverChange();
        EXPECT_EQ(a.balance, c.left);
        EXPECT_EQ(r.SimField("ledger", "paid"), std::to_string(c.paid));
        EXPECT_EQ(r.SimCounters()[kAllMoney], 30000 - c.paid);
        EXPECT_EQ(r.SimCounters()[kMoneySum], 30000 - c.paid);
        EXPECT_FALSE(a.changeAllowed);
        EXPECT_EQ(r.SimField("state", "lock"), "unlocked") << "unlocked again after paying";
    }
}

// Reads the amount of each GIVE_CHANGE request from the simulator log: 25000 of credit is asked
// for as 10000, 10000 and 5000.
TEST_F(Controller, ChangeRequestsAreAtMost10000) {
    CAlgoritm& a = rig.Start();
    a.addPaper(500);
    rig.Sim("tubes 100:50,500:50");
    a.balance = 25000;
    a.deliverChange();
    std::string log = rig.sim.Log();
    std::vector<std::string> requests;
    for (size_t at = log.find("GIVE_CHANGE"); at != std::string::npos; at = log.find("GIVE_CHANGE", at + 1)) {
        size_t amount = log.find("changeAmount=", at);
        // 13 is the length of "changeAmount="; the value runs up to the next space or newline.
        requests.push_back(log.substr(amount + 13, log.find_first_of(" \n", amount + 13) - amount - 13));
    }
    EXPECT_EQ(requests, (std::vector<std::string>{"10000", "10000", "5000"}));
}

// Prices as the cases fix them: 100 per single copy, 200 per double-sided copy, 200 per printed
// page, and for double-sided prints 300 per sheet plus 200 for an odd last page, so five pages
// cost 2 * 300 + 200 = 800.
TEST_F(Controller, PricesOfJobs) {
    CAlgoritm& a = rig.Start();
    PrintParams p;
    p.pageCount = 6;
    p.resetPages();
    p.pages[2] = false;  // five of six selected
    // Elements of a braced list are evaluated in order, so the lambda that turns on duplex runs
    // before the last case, which therefore prices four double-sided pages.
    const struct {
        const char* name;
        unsigned got, expected;
    } cases[] = {
        {"3 single copies", a.getCopySum({3, 100, 2, false}), 300},
        {"3 double copies", a.getCopySum({3, 100, 2, true}), 600},
        {"5 selected pages single", a.getPrintSum(p, -1), 1000},
        {"5 pages double: two sheets and one page", [&] { p.duplex = true; return a.getPrintSum(p, -1); }(), 800},
        {"4 pages double", a.getPrintSum(p, 4), 600},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

// State 24 has no text until the tray is chosen, as the last check shows after setting
// trayConfigured; states such as 57 and 255 also give no text.
TEST_F(Controller, CustomerTextOfEachCopierState) {
    CAlgoritm& a = rig.Start();
    const struct {
        int state;
        const char* text;
    } cases[] = {
        {0, ""}, {1, ""}, {2, Locale::msgXeroxNotConnected}, {3, Locale::msgXeroxSoftErr}, {4, ""},
        {12, ""}, {18, ""}, {23, ""}, {24, ""} /* tray not yet chosen */, {25, Locale::msgXeroxNoToned},
        {26, Locale::msgXeroxNoDrum}, {27, Locale::msgXeroxRxTrayFull}, {28, Locale::msgXeroxPaperJam},
        {33, Locale::msgXeroxPaperJam}, {34, Locale::msgXeroxDoorOpen}, {35, Locale::msgXeroxNoCart},
        {36, Locale::msgXeroxNonXeroxCart}, {37, Locale::msgXeroxHardErr}, {55, Locale::msgXeroxHardErr},
        {56, Locale::msgXeroxInstallCartridge}, {57, ""}, {255, ""}};
    for (const auto& c : cases) EXPECT_EQ(a.getXeroxErrorStr(XeroxState(c.state)), c.text) << c.state;
    a.trayConfigured = true;
    EXPECT_EQ(a.getXeroxErrorStr(XEROX_NO_PAPER), Locale::msgXeroxNoPaper);
}

// The rig gets a config line choosing tray 2 and a simulator flag that delays the copier's
// start-up. Until the simulator reports init done the controller is not ready; afterwards it has
// read the change stock and sent the tray to the board.
TEST_F(Controller, InitDoneReadsChangeAndSendsTheTray) {
    KioskRig r("XeroxUseLot2 = 1;\n", {"--init-delay", "300"});
    CAlgoritm& a = r.Start();
    EXPECT_FALSE(a.IsInitDone());
    r.Sim("copier-init-done");
    EXPECT_TRUE(a.IsInitDone());
    EXPECT_TRUE(a.trayConfigured);
    EXPECT_EQ(r.SimField("state", "tray"), "2");
    EXPECT_EQ(a.changeSum, 7000u);  // the simulator's default stock
}

// The notifier is emitted once per exec while the kiosk is blocked for lack of paper, so two runs
// give two emissions; a working kiosk, or one without a notifier, gives none.
TEST_F(Controller, BlockedKioskNotifiesTheScreensOnEveryRun) {
    const struct {
        const char* name;
        unsigned paper;
        bool notifier;
        int emitted;  // over two runs
    } cases[] = {
        {"blocked", 0, true, 2},
        {"working", 500, true, 0},
        {"blocked without a notifier", 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KioskRig r;
        CAlgoritm& a = r.Start();
        if (c.paper) a.addPaper(c.paper);
        Glib::Dispatcher blocked;
        int emitted = 0;
        blocked.connect([&emitted] { ++emitted; });
        if (c.notifier) a.setBlockedDispatcher(&blocked);
        a.exec();
        a.exec();
        Glib::RefPtr<Glib::MainContext> context = Glib::MainContext::get_default();
        // Dispatcher emissions arrive through the default main context, so it is drained without
        // blocking until no event is pending, and only then are they counted.
        while (context->iteration(false)) {
        }
        EXPECT_EQ(emitted, c.emitted);
        EXPECT_EQ(a.isBlocked(nullptr), c.paper == 0);
    }
}

// A second Start on the same rig replaces the controller, while the simulator keeps the lock set
// by the earlier run at credit 50000; the new controller's first exec must unlock it and then take
// money normally.
TEST_F(Controller, RestartedKioskUnlocksWhatAnEarlierRunLeftLocked) {
    CAlgoritm& first = rig.Start();
    first.addPaper(500);
    first.balance = 50000;
    first.exec();
    ASSERT_EQ(rig.SimField("state", "lock"), "locked");
    CAlgoritm& second = rig.Start();  // credit 0: nothing changes its verdict
    second.exec();
    EXPECT_EQ(rig.SimField("state", "lock"), "unlocked");
    rig.Sim("coin 1000");
    EXPECT_EQ(second.getBalance(), 1000u);
}

TEST_F(Controller, InterruptedPayoutDoesNotLeaveTheDevicesLocked) {
    // The changer pays slower than the pay-out's limit: GiveChange gives up
    // with the devices locked, and the next periodic run unlocks them.
    rig.wiring.mdbTiming.changeLimitMs = 30;
    CAlgoritm& a = rig.Start();
    a.addPaper(500);
    // The first exec unlocks the devices before the payout, so the "locked" state below comes from
    // the pay-out.
    a.exec();
    rig.Sim("tubes 100:50,500:50");
    a.balance = 10000;
    a.deliverChange();
    EXPECT_EQ(rig.SimField("state", "lock"), "locked");
    // The next periodic run brings the lock back to unlocked.
    a.exec();
    EXPECT_EQ(rig.SimField("state", "lock"), "unlocked");
}
