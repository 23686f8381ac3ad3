// One customer day against the board simulator: money in (some of it while
// the devices are locked), copies and prints with copier faults and link
// faults, change from tubes that run short, a link that breaks and a
// restart.  At the end every kopeck the simulator took in or paid out is
// found again in the kiosk's counters, in the credit, or in the credit a
// restart dropped, and every charge is for work that was produced.

#include <gtest/gtest.h>

#include <thread>

#include "KioskRig.h"

using kiosktest::KioskRig;

namespace {

enum { kAllMoney = 0, kMoneySum = 1, kSingleCopy = 11, kDuplexCopy = 12, kSinglePrint = 13, kDuplexPrint = 14 };

unsigned ledger(KioskRig& rig, const char* key) { return unsigned(std::stoul(rig.SimField("ledger", key))); }

PrintParams job(int pages, bool duplex) {
    PrintParams p;
    p.path = "/z7mnt/usb0/doc.pdf";
    p.pageCount = pages;
    p.resetPages();
    p.duplex = duplex;
    return p;
}

std::string printedPages(int n) {
    std::string lines;
    for (int i = 1; i <= n; ++i) lines += "page " + std::to_string(i) + "\nwait\n";
    return lines + "total " + std::to_string(n) + "\n";
}

}  // namespace

TEST(MoneyIntegrity, EveryKopeckIsAccountedFor) {
    KioskRig rig;
    CAlgoritm* a = &rig.Start();
    a->addPaper(500);
    a->resetToner();
    a->resetDrum();
    rig.Sim("tubes 100:10,500:4");  // 3000 of change stock
    std::string error;

    // Money in; a large note locks the devices and the next one is refused.
    for (const char* offer : {"coin 100", "coin 500", "coin 1000", "bill 5000"}) rig.Sim(offer);
    EXPECT_EQ(a->getBalance(), 6600u);
    rig.Sim("bill 50000");
    EXPECT_EQ(a->getBalance(), 56600u);
    a->getBalance();
    EXPECT_EQ(rig.SimField("state", "lock"), "locked");
    EXPECT_NE(rig.Sim("bill 1000").find("refused"), std::string::npos);

    // A good copy over a noisy, slow line: charged.
    rig.Sim("link garbage 20");
    rig.Sim("link delay 20");
    a->makeCopy({3, 100, 2, false}, &error);
    EXPECT_EQ(error, "");
    rig.Sim("link ok");
    // A copy that ends in a hardware fault: not charged; the fault clears.
    rig.Sim("copy-fault 40");
    a->makeCopy({2, 100, 2, false}, &error);
    EXPECT_NE(error, "");
    rig.Sim("copier-state 0");
    a->getBalance();
    EXPECT_EQ(int(a->lastXeroxError), 0);

    // A double-sided print of four pages: two sheets charged.
    rig.HelperAnswers("print", printedPages(4));
    a->makePrint(job(4, true), &error);
    EXPECT_EQ(error, "");
    // Two pages printed, then a hardware fault in the wait: one page charged.
    rig.HelperAnswers("print", printedPages(2));
    rig.Sim("print-begin");
    const int released = rig.pagesReleased;
    std::thread fault([&rig, released] {
        while (rig.pagesReleased < released + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        rig.Sim("copier-state 41");
    });
    a->makePrint(job(2, false), &error);
    fault.join();
    EXPECT_NE(error, "");
    rig.Sim("copier-state 0");
    rig.Sim("print-end");
    a->getBalance();

    // Change from tubes that run short: the rest stays as credit.
    unsigned before = a->balance;
    a->updateChangeCounters();
    unsigned stock = a->changeSum;  // the 3000 loaded plus the tube coins taken in
    EXPECT_EQ(stock, 3600u);
    a->deliverChange();
    EXPECT_EQ(a->balance, before - stock);
    a->getBalance();
    EXPECT_NE(rig.Sim("coin 500").find("refused"), std::string::npos) << "credit still above the limit";

    // A corrupted answer to a copy request loses the board: the copy is not
    // charged, and the restart that follows drops the credit.
    rig.Sim("link corrupt 1");
    a->makeCopy({1, 100, 2, false}, &error);
    EXPECT_NE(error, "");
    EXPECT_FALSE(a->getBoardVersion() != "unknown") << "the board is lost until restart";
    unsigned dropped = a->balance;
    rig.Sim("link ok");
    a = &rig.Start();
    EXPECT_EQ(a->balance, 0u);

    // After the restart the kiosk takes money again, copies, and pays change.
    a->getBalance();
    rig.Sim("coin 1000");
    EXPECT_EQ(a->getBalance(), 1000u);
    a->makeCopy({2, 100, 2, false}, &error);
    EXPECT_EQ(error, "");
    rig.Sim("tubes 100:3");
    a->deliverChange();
    unsigned left = a->balance;
    EXPECT_EQ(left, 500u);

    // The reckoning.
    std::vector<unsigned> counters = rig.SimCounters();
    unsigned net = ledger(rig, "accepted") - ledger(rig, "paid");
    EXPECT_EQ(counters[kAllMoney], net);
    EXPECT_EQ(counters[kMoneySum], net);
    unsigned charged = counters[kSingleCopy] * a->getSingleCopyPrice() +
                       counters[kDuplexCopy] * a->getDuplexCopyPrice() +
                       counters[kSinglePrint] * a->getSinglePrintPrice() +
                       counters[kDuplexPrint] * a->getDuplexPrintPrice();
    EXPECT_EQ(net, charged + dropped + left);
    // Exactly the work produced and paid for: 3 + 2 copies, 2 sheets, 1 page.
    EXPECT_EQ(counters[kSingleCopy], 5u);
    EXPECT_EQ(counters[kDuplexPrint], 2u);
    EXPECT_EQ(counters[kSinglePrint], 1u);
    EXPECT_GT(ledger(rig, "refused"), 0u);
}
