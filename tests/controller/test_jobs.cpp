// Paid copy and print jobs against the board simulator, with the print
// driver on a fixture helper script.

#include <gtest/gtest.h>
#include <glibmm.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Core/locale.h"
#include "KioskRig.h"

using kiosktest::KioskRig;

namespace {

// Board counter ids, used as indices into SimCounters(); in these tests the kAll* counters rise
// together with their per-kind counterparts.
enum { kPaper = 8, kToner = 9, kDrum = 10, kSingleCopy = 11, kDuplexCopy = 12, kSinglePrint = 13,
       kDuplexPrint = 14, kAllSingleCopy = 15, kAllDuplexCopy = 16, kAllSinglePrint = 17, kAllDuplexPrint = 18 };

// Expected error texts, compared byte for byte with what makeCopy and makePrint write.
const char kBlocked[] = "автомат заблокирован";
const char kCopyFailed[] = "автомат неисправен";
const char kPrinterStuck[] = "cбой принтера";

// Helper answers for --print: each page released by SIGUSR1, then total.
std::string helperPrints(int n) {
    // Builds the helper script: for n = 2 it is "page 1", "wait", "page 2", "wait", "total 2", one
    // per line.
    std::string lines;
    for (int i = 1; i <= n; ++i) lines += "page " + std::to_string(i) + "\nwait\n";
    return lines + "total " + std::to_string(n) + "\n";
}

// A kiosk with paper, toner and drum, ready for jobs.
class Jobs : public ::testing::Test {
protected:
    // Every test starts from a kiosk with 500 sheets, fresh toner and drum, and one periodic run
    // already done so payment is unlocked.
    void SetUp() override {
        CAlgoritm& a = rig.Start();
        a.addPaper(500);
        a.resetToner();
        a.resetDrum();
        a.exec();
    }
    // Returns the controller the rig started in SetUp.
    CAlgoritm& alg() { return rig.alg(); }

    // Runs job on a worker while this thread serves the main loop, as the
    // progress dialog does; the second-side notifier answers at once.
    void runWithMainLoop(const std::function<void()>& job) {
        // A Glib::Dispatcher delivers only on the main context, so the second-side request reaches
        // this lambda only while the loop below runs; the lambda answers it at once by starting
        // the second scan.
        Glib::Dispatcher side2;
        side2.connect([this] {
            ++side2Requests;
            alg().startScanSide2();
        });
        alg().setScanSide2Dispatcher(&side2);
        // Atomic because the worker writes it while this thread polls it.
        std::atomic<bool> done{false};
        std::thread worker([&] {
            job();
            done = true;
        });
        Glib::RefPtr<Glib::MainContext> context = Glib::MainContext::get_default();
        // Non-blocking iterations with a 1 ms sleep keep dispatching until the job ends; without
        // them a double-sided copy would wait for a second side that never starts.
        while (!done) {
            context->iteration(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        worker.join();
        // Drains events still pending after the job, so late deliveries are counted too.
        while (context->iteration(false)) {
        }
    }

    std::vector<unsigned> counters() { return rig.SimCounters(); }

    // Print job over pages 1..count with the given ones selected.
    PrintParams printJob(int count, std::initializer_list<int> selected, bool duplex) {
        // Every page is cleared first and then the given page numbers are set, so selecting {2, 5}
        // makes the driver receive --pages=2,5.
        PrintParams p;
        p.path = "/z7mnt/usb0/doc.pdf";
        p.pageCount = count;
        p.resetPages();
        std::fill(p.pages.begin(), p.pages.end(), false);
        for (int i : selected) p.pages[i] = true;
        p.duplex = duplex;
        return p;
    }

    // The same script as helperPrints: n pages, each released once.
    static std::string printedPages(int n) { return helperPrints(n); }

    KioskRig rig;
    // Counts how many times the second-side dispatcher was delivered.
    int side2Requests = 0;
};

}  // namespace

// The credit equals the price of three double-sided copies exactly, so a full charge leaves zero.
// Three sheets use two sides each, which is why toner and drum drop by 6 and paper by 3; the
// second side is asked for once for the whole job.
TEST_F(Jobs, DoubleSidedCopyWithExactCreditIsChargedAndBooked) {
    alg().balance = 3 * alg().getDuplexCopyPrice();
    std::vector<unsigned> before = counters();
    std::string error = "stale";
    runWithMainLoop([&] { alg().makeCopy({3, 100, 2, true}, &error); });
    EXPECT_EQ(error, "");
    EXPECT_EQ(side2Requests, 1);
    EXPECT_EQ(alg().balance, 0u);
    std::vector<unsigned> after = counters();
    EXPECT_EQ(before[kPaper] - after[kPaper], 3u);
    EXPECT_EQ(before[kToner] - after[kToner], 6u);
    EXPECT_EQ(before[kDrum] - after[kDrum], 6u);
    EXPECT_EQ(after[kDuplexCopy], 3u);
    EXPECT_EQ(after[kAllDuplexCopy], 3u);
    EXPECT_EQ(after[kSingleCopy], 0u);
    // A paid job allows change to be given afterwards.
    EXPECT_TRUE(alg().changeAllowed);
}

// Two single copies at 100 each take 1000 to 800; toner drops from the 8000 set by resetToner to
// 7998.
TEST_F(Jobs, SingleCopyBooksSingleCounters) {
    alg().balance = 1000;
    std::string error;
    alg().makeCopy({2, 100, 2, false}, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(alg().balance, 800u);
    EXPECT_EQ(counters()[kSingleCopy], 2u);
    EXPECT_EQ(counters()[kAllSingleCopy], 2u);
    EXPECT_EQ(counters()[kToner], 7998u);
}

// None of these cases may change the credit, book a copy or ask for a second side; copierUsed
// tells whether the copy command should reach the copier at all. A short credit ends with an empty
// error text, before the copier is used.
TEST_F(Jobs, CopyThatCannotBePaidOrMadeChargesNothing) {
    Glib::Dispatcher side2;  // never delivered: no case gets to the second side
    struct Case {
        const char* name;
        std::function<void(KioskRig&, CAlgoritm&)> setup;
        CopyParams params;
        const char* error;
        bool copierUsed;
    };
    const Case cases[] = {
        {"one kopeck short", [](KioskRig&, CAlgoritm& a) { a.balance = 2 * 100 - 1; }, {2, 100, 2, false}, "", false},
        {"kiosk blocked", [](KioskRig&, CAlgoritm& a) {
             a.balance = 1000;
             a.lastXeroxError = XEROX_DOOR_OPEN;
         }, {1, 100, 2, false}, kBlocked, false},
        {"double-sided without anyone to ask for the second side",
         [](KioskRig&, CAlgoritm& a) { a.balance = 1000; }, {1, 100, 2, true}, kCopyFailed, false},
        {"paper jam at the end", [](KioskRig& r, CAlgoritm& a) {
             a.balance = 1000;
             r.Sim("copy-fault 29");
         }, {1, 100, 2, false}, Locale::msgXeroxPaperJam, true},
        {"double-sided, paper jam after the first side", [&side2](KioskRig& r, CAlgoritm& a) {
             a.balance = 1000;
             a.setScanSide2Dispatcher(&side2);
             r.Sim("copy-fault 29");
         }, {1, 100, 2, true}, Locale::msgXeroxPaperJam, true},
        {"copier lost", [](KioskRig& r, CAlgoritm& a) {
             a.balance = 1000;
             r.Sim("link stall");
         }, {1, 100, 2, false}, kCopyFailed, false /* a stalled board logs no answer */},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KioskRig r;
        CAlgoritm& a = r.Start();
        a.addPaper(500);
        c.setup(r, a);
        // Taken after setup, because setup is what sets the credit.
        unsigned credit = a.balance;
        std::string error = "stale";
        a.makeCopy(c.params, &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(a.balance, credit);
        // Restores the link before inspecting the simulator, so the stall case does not carry into
        // the checks.
        r.Sim("link ok");
        EXPECT_EQ(r.SimCounters()[kSingleCopy] + r.SimCounters()[kDuplexCopy], 0u);
        // "xerox COPY (6)" in the simulator log marks that the copy command reached the copier.
        bool copied = r.sim.Log().find("xerox COPY (6)") != std::string::npos;
        EXPECT_EQ(copied, c.copierUsed);
        EXPECT_EQ(r.sim.Log().find("COPY_SIDE2"), std::string::npos);
    }
}

// Pages 2 and 5 of six at 200 each: 1000 - 400 = 600 left, two single-print bookings and 500 - 2 =
// 498 sheets.
TEST_F(Jobs, PrintOfSelectedPagesSendsTheListAndCharges) {
    rig.HelperAnswers("print", printedPages(2));
    alg().balance = 1000;
    std::string error = "stale";
    alg().makePrint(printJob(6, {2, 5}, false), &error);
    EXPECT_EQ(error, "");
    EXPECT_NE(rig.HelperLog().find("--pages=2,5\n"), std::string::npos) << rig.HelperLog();
    EXPECT_EQ(alg().balance, 1000u - 2 * 200);
    EXPECT_EQ(counters()[kSinglePrint], 2u);
    EXPECT_EQ(counters()[kAllSinglePrint], 2u);
    EXPECT_EQ(counters()[kPaper], 498u);
}

TEST_F(Jobs, NegativePageTotalFromTheHelperChargesNothing) {
    // -1 stands for "every selected page" in the price and the booking; a
    // helper that reports a total below zero must not be read so.
    rig.HelperAnswers("print", "page 1\nwait\ntotal -1\n");
    alg().balance = 1000;
    std::vector<unsigned> before = counters();
    std::string error;
    alg().makePrint(printJob(6, {1, 2, 3}, false), &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(alg().balance, 1000u);
    // Comparing the whole counter vectors shows that nothing at all was booked, not just the print
    // counters.
    EXPECT_EQ(counters(), before);
}

// Five double-sided pages make two full sheets at 300 and one single page at 200: 2000 - 800 =
// 1200 left, three sheets of paper used, and toner down by 5, one per printed side.
TEST_F(Jobs, DoubleSidedPrintOfFivePages) {
    rig.HelperAnswers("print", printedPages(5));
    alg().balance = 2000;
    std::string error;
    alg().makePrint(printJob(5, {1, 2, 3, 4, 5}, true), &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(alg().balance, 2000u - (2 * 300 + 200));
    EXPECT_EQ(counters()[kPaper], 497u);
    EXPECT_EQ(counters()[kDuplexPrint], 2u);
    EXPECT_EQ(counters()[kSinglePrint], 1u);
    EXPECT_EQ(counters()[kToner], 8000u - 5);
}

TEST_F(Jobs, FaultAfterPrintingChargesOnePageLess) {
    // The driver hands over both pages while the printer still prints (18);
    // then the copier shows a paper jam during the wait after printing.
    rig.HelperAnswers("print", printedPages(2));
    // Puts the simulated copier in the printing state before the job starts.
    rig.Sim("print-begin");
    alg().balance = 1000;
    std::string error;
    // Waits until the driver has released both pages, then 40 ms more, so the fault lands in the
    // wait after printing.
    std::thread jam([this] {
        while (rig.pagesReleased < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        rig.Sim("copier-state 30");
    });
    alg().makePrint(printJob(6, {2, 5}, false), &error);
    jam.join();
    EXPECT_EQ(error, Locale::msgXeroxPaperJam);
    // Only the page before the fault is charged: 1000 - 200 = 800.
    EXPECT_EQ(alg().balance, 1000u - 200);
    EXPECT_EQ(counters()[kSinglePrint], 1u);
    EXPECT_EQ(int(alg().lastXeroxError), 30);
}

TEST(JobsWatcher, WatcherCancelsTheDriverOnAFault) {
    // Ten pages, each paced as the printer would take it; the door opens
    // while the first is printing.  The watcher kills the helper, so the
    // driver stops releasing pages and at most the pages before the fault
    // count.  Without the watcher all ten would go out and nine be charged.
    const unsigned kPagePacingMs = 40;
    KioskRig rig;
    // Replaces the driver's page pacing: each call counts a released page and sleeps 40 ms,
    // leaving time for the door to open mid-job.
    rig.wiring.printSleeper = [&rig, kPagePacingMs](unsigned) {
        ++rig.pagesReleased;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPagePacingMs));
    };
    CAlgoritm& a = rig.Start();
    a.addPaper(500);
    rig.HelperAnswers("print", helperPrints(10));
    a.balance = 5000;
    std::string error;
    std::thread door([&rig] {
        while (rig.pagesReleased < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rig.Sim("copier-state 34");
    });
    PrintParams p;
    p.path = "/z7mnt/usb0/doc.pdf";
    p.pageCount = 10;
    // resetPages with nothing deselected leaves all ten pages selected.
    p.resetPages();
    a.makePrint(p, &error);
    door.join();
    EXPECT_EQ(error, Locale::msgXeroxDoorOpen);
    // Bounds rather than exact numbers, because the moment the door opens depends on thread
    // timing.
    EXPECT_LT(rig.pagesReleased, 10) << "the driver was not cancelled";
    // 5000 - 9 * 200 = 3200; a balance above that means fewer than nine pages were charged.
    EXPECT_GT(a.balance, 5000u - 9 * 200) << "pages after the fault were charged";
    EXPECT_EQ(int(a.lastXeroxError), 34);
    EXPECT_TRUE(a.isBlocked(nullptr));
}

// Two copier states that never settle after one printed page, each ended by the limit its case
// name gives. Both end with the printer error, yet the printed page is still charged and change is
// allowed.
TEST_F(Jobs, CopierThatNeverComesBackEndsTheWait) {
    struct Case {
        const char* name;
        int state;
    };
    const Case cases[] = {{"busy copying after printing: 150 polls", 12},
                          {"printing for ever: the printing limit", 18}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KioskRig r;
        CAlgoritm& a = r.Start();
        a.addPaper(500);
        r.HelperAnswers("print", printedPages(1));
        a.balance = 1000;
        r.Sim("copier-state " + std::to_string(c.state));
        std::string error;
        a.makePrint(printJob(1, {1}, false), &error);
        EXPECT_EQ(error, kPrinterStuck);
        EXPECT_EQ(a.balance, 800u) << "the page printed is charged";
        EXPECT_TRUE(a.changeAllowed);
    }
}

// The setup step waits, so the job is held inside it and the cancel lands before the settings are
// stored; SIGUSR1 then lets the helper finish, and the print step must never run.
TEST_F(Jobs, CancelBeforeSettingsAreStoredPrintsAndChargesNothing) {
    rig.HelperAnswers("setup", "wait\n");
    rig.HelperAnswers("print", printedPages(2));
    alg().balance = 1000;
    std::vector<unsigned> before = counters();
    std::string error = "stale";
    std::thread job([&] { alg().makePrint(printJob(2, {1, 2}, false), &error); });
    // Polls the helper log until the setup step has started, so cancelPrint cannot come too early.
    while (rig.HelperLog().find("--setup") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    alg().cancelPrint();
    // Sends SIGUSR1 to every process whose command line matches the helper's path, releasing its
    // wait.
    int released = system(("pkill -USR1 -f " + rig.wiring.printHelper).c_str());
    (void)released;
    job.join();
    EXPECT_EQ(error, "");
    EXPECT_EQ(rig.HelperLog().find("--print"), std::string::npos);
    EXPECT_EQ(alg().balance, 1000u);
    EXPECT_EQ(counters(), before);
}

// The cases share one controller, so each sets both credit and latch, and XeroxState(0) clears the
// fault left by the first case. Two pages cost 400, so 399 is short. No --setup in the helper log
// means no driver step ran.
TEST_F(Jobs, BlockedUnpaidOrEmptyPrintDoesNotStart) {
    struct Case {
        const char* name;
        std::initializer_list<int> selected;
        unsigned credit;
        XeroxState latched;
        const char* error;
    };
    const Case cases[] = {
        {"kiosk blocked", {1, 2}, 1000, XEROX_NO_CART, kBlocked},
        {"one kopeck short", {1, 2}, 399, XeroxState(0), ""},
        // An empty page list would have the driver print the whole document.
        {"no page selected", {}, 0, XeroxState(0), ""},
    };
    rig.HelperAnswers("print", printedPages(2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alg().balance = c.credit;
        alg().lastXeroxError = c.latched;
        std::vector<unsigned> before = counters();
        std::string error = "stale";
        alg().makePrint(printJob(2, c.selected, false), &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(rig.HelperLog().find("--setup"), std::string::npos);
        EXPECT_EQ(alg().balance, c.credit);
        EXPECT_EQ(counters(), before);
    }
}

// The helper's answers for page count, bounding box and class name fill the job; a box 842 wide
// and 595 high is expected to give LANDSCAPE. Opening runs the prepare, setup and preview steps on
// the helper.
TEST_F(Jobs, OpeningADocumentFillsTheJob) {
    rig.HelperAnswers("page_count", "7\n");
    rig.HelperAnswers("bounding_box", "0,0,842,595\n");
    rig.HelperAnswers("class_name", "pdf\n");
    PrintParams p;
    p.path = "/z7mnt/usb0/report.pdf";
    bool ok = false;
    alg().makePrintOpen(&p, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(p.pageCount, 7);
    EXPECT_EQ(p.orientation, LANDSCAPE);
    std::string log = rig.HelperLog();
    for (const char* step : {"--prepare=/z7mnt/usb0/report.pdf", "--setup", "--preview"})
        EXPECT_NE(log.find(step), std::string::npos) << step;

    // A prepare step that exits with 1 makes the open report failure.
    rig.HelperAnswers("prepare", "exit 1\n");
    alg().makePrintOpen(&p, &ok);
    EXPECT_FALSE(ok);
}
