// Credit, money, accounting, blocking and copier faults.

#include "Core/Algoritm.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include "Core/locale.h"
#include "Packet/Packet.h"
#include "UsbProtocol/UsbProtocol.h"

namespace {

// A credit above this stops further payment (500 roubles and more).
const unsigned kMaxCreditKopecks = 49999;
// Change is requested from the changer in portions of at most this.
const unsigned kChangePortionKopecks = 10000;
// Copier fault ranges.
const int kPaperJamFirst = 28, kPaperJamLast = 33;
// States 37 to 55 count as hard faults. Once latched, one is cleared by unblockXeroxIfAvailable
// when the copier reports any other state, and getXeroxErrorStr shows them all with one text.
const int kHardFaultFirst = 37, kHardFaultLast = 55;
// strftime buffer of the date and time texts.
const size_t kDateTimeBuffer = 15;

bool isHardFault(int s) { return s >= kHardFaultFirst && s <= kHardFaultLast; }

// Counter construction flags: desc, resetable, decrementable, reset value.
struct CounterFlags {
    bool resetable;
    bool decrementable;
    unsigned resetValue;
};
// Row i configures the counter with id i, so there must be a row for each id passed to
// makeCounter, 0 to 18. Ids 9 and 10 reset to 8000 and 20000, and ids 15 to 18 can be neither
// reset nor decremented.
const CounterFlags kCounterFlags[] = {
    {false, true, 0},  {true, true, 0},   {true, false, 0},    {true, false, 0},  {true, false, 0},
    {true, false, 0},  {true, true, 0},   {true, true, 0},     {true, true, 0},   {true, true, 8000},
    {true, true, 20000}, {true, false, 0}, {true, false, 0},   {true, false, 0},  {true, false, 0},
    {false, false, 0}, {false, false, 0}, {false, false, 0},   {false, false, 0}};

CCounterHard makeCounter(int id, CPacketMasterDispatcher& dispatcher) {
    const CounterFlags& f = kCounterFlags[id];
    return CCounterHard(CounterDesc(id), f.resetable, f.decrementable, f.resetValue, dispatcher);
}

// The buffer holds 14 characters plus the terminator. "%d.%m.%Y" yields 10 and "%H:%M:%S" yields
// 8; a text that does not fit makes strftime return 0, giving an empty result.
std::string formatNow(const char* format) {
    char text[kDateTimeBuffer];
    time_t now = ::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    if (strftime(text, sizeof text, format, &local) == 0) return "";
    return text;
}

}  // namespace

// The counters are built in id order 0 to 18, each taking its table row. The money device comes
// from the wiring when given, else a CMdbHard is created on the same dispatcher.
CAlgoritm::CAlgoritm(const Wiring& w)
    : CConfig(),
      wiring_(w),
      board_(*w.board),
      dispatcher_(*w.dispatcher),
      allMoney(makeCounter(0, dispatcher_)),
      moneySum(makeCounter(1, dispatcher_)),
      billSum(makeCounter(2, dispatcher_)),
      billCount(makeCounter(3, dispatcher_)),
      coinSum(makeCounter(4, dispatcher_)),
      coinCount(makeCounter(5, dispatcher_)),
      reserved6(makeCounter(6, dispatcher_)),
      reserved7(makeCounter(7, dispatcher_)),
      paperLeft(makeCounter(8, dispatcher_)),
      tonerLeft(makeCounter(9, dispatcher_)),
      drumLeft(makeCounter(10, dispatcher_)),
      singleCopy(makeCounter(11, dispatcher_)),
      duplexCopy(makeCounter(12, dispatcher_)),
      singlePrint(makeCounter(13, dispatcher_)),
      duplexPrint(makeCounter(14, dispatcher_)),
      allSingleCopy(makeCounter(15, dispatcher_)),
      allDuplexCopy(makeCounter(16, dispatcher_)),
      allSinglePrint(makeCounter(17, dispatcher_)),
      allDuplexPrint(makeCounter(18, dispatcher_)),
      xerox(dispatcher_, w.xeroxTiming),
      print(w.printHelper, w.printSleeper, w.printCancelCommands),
      mdb(w.mdb ? w.mdb : new CMdbHard(dispatcher_, w.mdbTiming)) {}

// exec runs outside any try, so its exceptions reach the caller. A failed GetAcceptedMoney skips
// the print-state check, and a failed print-state check comes after the money is booked. Either
// way the balance in memory is returned.
unsigned CAlgoritm::getBalance() {
    exec();
    try {
        MdbCounters accepted;
        mdb->GetAcceptedMoney(accepted);
        onMoneyAccepted(accepted);
        try {
            XeroxState state;
            xerox.GetPrintState(state);
            processXeroxError(state);
        } catch (...) {
        }
    } catch (...) {
    }
    return balance;
}

void CAlgoritm::exec() {
    std::string reason;
    bool blocked = isBlocked(&reason);
    unblockXeroxIfAvailable();
    paperLimitActive = paperLeft.Get() < PaperLimit.Get();
    // kMaxCreditKopecks is 49999, so a credit of 50000 kopecks or more locks the devices.
    bool wantLocked = paperLimitActive || blocked || balance > kMaxCreditKopecks;
    // The first call always sends: a previous run may have left the devices
    // locked, and they would refuse every coin until the verdict changed.
    if (wantLocked != mdbLocked_ || !mdbLockSent_) {
        try {
            if (wantLocked)
                mdb->Lock();
            else
                mdb->UnLock();
            mdbLocked_ = wantLocked;
            mdbLockSent_ = true;
        } catch (...) {
            // Not stored, so the next call tries again.
        }
    }
    if (blocked && blockedDispatcher != nullptr) blockedDispatcher->emit();
}

// Computes the verdict and, when asked, a reason in fixed priority: board, latched copier error,
// both payment devices failing, paper, printer, else unknown.
bool CAlgoritm::isBlocked(std::string* reason) {
    if (reason) reason->clear();
    bool printerConnected = print.isPrinterConnected();
    bool boardConnected = board_.IsBoardConnected();
    // Paper below PaperLimit blocks only while the credit is zero, so a customer with money left
    // can still use the remaining sheets.
    bool works = boardConnected && paperLeft.Get() > 0 && lastXeroxError == 0 &&
                 (paperLeft.Get() >= PaperLimit.Get() || balance != 0) && printerConnected;
    bool blocked = !works;
    if (blocked && reason) {
        if (!board_.IsBoardConnected())
            *reason = Locale::msgBoardNotConnected;
        else if (lastXeroxError != 0)
            *reason = getXeroxErrorStr(lastXeroxError);
        else if (!isBillWorking() && !isCoinWorking())
            *reason = Locale::msgMdbError;
        else if (paperLeft.Get() <= PaperLimit.Get())
            *reason = Locale::msgXeroxNoPaper;
        else if (!printerConnected)
            *reason = Locale::msgPrinterNotConnected;
        else
            *reason = Locale::msgUnknownError;
    }
    // changeAllowed follows transitions: becoming blocked allows change, and becoming unblocked
    // allows it only while credit remains. Every call overwrites oldBlocked_, including the call
    // from unblockXeroxIfAvailable.
    if (blocked && !oldBlocked_) changeAllowed = true;
    if (!blocked && oldBlocked_) changeAllowed = balance != 0;
    oldBlocked_ = blocked;
    return blocked;
}

// Only a latched hard fault is cleared here, and only when the copier now reports a different
// state. A latched 40 clears on a reading of 0 but not while it still reads 40; other latched
// errors stay.
void CAlgoritm::unblockXeroxIfAvailable() {
    if (!isBlocked(nullptr) || lastXeroxError == 0) return;
    XeroxState state;
    xerox.GetPrintState(state);  // a failure reaches the caller of exec
    if (isHardFault(lastXeroxError) && state != lastXeroxError) {
        std::cout << "XeroxErrorReset: " << int(lastXeroxError) << std::endl;
        lastXeroxError = XeroxState(0);
    }
}

void CAlgoritm::onMoneyAccepted(MdbCounters m) {
    if (m.total == 0) return;
    updateChangeCounters();
    // While changeLoadMode is on, accepted money refreshes the change counters but neither raises
    // the balance nor reaches any accounting counter.
    if (changeLoadMode) return;
    balance += m.total;
    // Every counter takes its share even when an earlier write failed: the
    // cached value keeps the money and the next write carries it to the
    // board, so no accepted money goes missing from the accounting.
    bool allWritten = true;
    auto book = [&allWritten](CCounterHard& counter, unsigned n) {
        try {
            counter.Inc(n);
        } catch (...) {
            allWritten = false;
        }
    };
    book(allMoney, m.total);
    book(moneySum, m.total);
    book(billCount, m.billCount);
    book(billSum, m.billSum);
    book(coinCount, m.cashboxCoinCount);
    book(coinSum, m.cashboxCoinSum);
    if (!allWritten) std::cout << "onMoneyAccepted: counter write failed" << std::endl;
}

// Pays the credit out in portions of at most 10000 kopecks: a credit of 25000 asks for 10000,
// 10000, then 5000.
void CAlgoritm::deliverChange() {
    if (balance != 0) {
        // The pay-out locks the devices itself and may stop half-way: the
        // next exec sends its own wanted state again.
        mdbLockSent_ = false;
        try {
            mdb->Lock();
            while (balance != 0) {
                unsigned request = std::min(balance, kChangePortionKopecks);
                unsigned paid = 0;
                mdb->GiveChange(request, paid);
                // The coins are out: the credit shrinks before anything
                // else can fail, so change is never paid twice.
                balance = paid >= balance ? 0 : balance - paid;
                try {
                    moneySum.Dec(paid);
                } catch (...) {
                }
                try {
                    allMoney.Dec(paid);
                } catch (...) {
                }
                // A short payment leaves the remainder in balance. changeAllowed is still cleared
                // below, so further change needs enableChange or a new blocking transition.
                if (paid < request) break;  // the changer ran out
            }
            updateChangeCounters();
            // The devices stay locked while blocked. Any failure in the pay-out is swallowed,
            // leaving balance at what was already paid down.
            if (!isBlocked(nullptr)) mdb->UnLock();
        } catch (...) {
        }
    }
    changeAllowed = false;
}

void CAlgoritm::enableChange() {
    if (balance != 0) changeAllowed = true;
}

void CAlgoritm::changeLoadEnable(bool on) { changeLoadMode = on; }

// On failure both counters read zero, which keeps isEndWorkAvailable false until a later call
// succeeds.
void CAlgoritm::updateChangeCounters() {
    try {
        mdb->GetChange(changeSum, changeCount);
    } catch (...) {
        changeSum = 0;
        changeCount = 0;
    }
}

bool CAlgoritm::isCoinWorking() {
    try {
        CoinStates s;
        mdb->GetCoinState(s);
        return s == 0;
    } catch (...) {
        return false;
    }
}

bool CAlgoritm::isBillWorking() {
    try {
        BillStates s;
        mdb->GetBillState(s);
        return s == 0;
    } catch (...) {
        return false;
    }
}

bool CAlgoritm::isEndWorkAvailable() {
    return balance != 0 && changeAllowed && isCoinWorking() && changeSum != 0;
}

bool CAlgoritm::isPaperLimitActive() { return paperLimitActive; }
bool CAlgoritm::isCopyAvailable() { return true; }
bool CAlgoritm::isPrintAvailable() { return true; }

unsigned CAlgoritm::getCopySum(CopyParams p) {
    return p.count * (p.duplex ? DuplexCopyPrice.Get() : SingleCopyPrice.Get());
}

// Pages -1 means the selected pages of p. Duplex charges full sheets at the duplex price and a
// leftover page at the single price: 5 pages at 200 and 300 cost 200 + 2 × 300 = 800.
unsigned CAlgoritm::getPrintSum(PrintParams p, int pages) {
    if (pages == -1) pages = p.selectedPages();
    unsigned n = unsigned(pages);
    if (!p.duplex) return n * SinglePrintPrice.Get();
    return SinglePrintPrice.Get() * (n % 2) + DuplexPrintPrice.Get() * (n / 2);
}

unsigned CAlgoritm::getSingleCopyPrice() { return SingleCopyPrice.Get(); }
unsigned CAlgoritm::getDuplexCopyPrice() { return DuplexCopyPrice.Get(); }
unsigned CAlgoritm::getSinglePrintPrice() { return SinglePrintPrice.Get(); }
unsigned CAlgoritm::getDuplexPrintPrice() { return DuplexPrintPrice.Get(); }
std::string CAlgoritm::getPassword() { return Password.Get(); }
std::string CAlgoritm::getSupportString() { return SupportString.Get(); }
std::string CAlgoritm::GetSelectFilePath() { return SelectFilePath.Get(); }

// The jam and hard-fault ranges are tested before the switch, so they win over any named state. An
// empty result means nothing to show, as for XEROX_NO_PAPER with no tray configured.
std::string CAlgoritm::getXeroxErrorStr(XeroxState s) {
    int state = s;
    if (state >= kPaperJamFirst && state <= kPaperJamLast) return Locale::msgXeroxPaperJam;
    if (isHardFault(state)) return Locale::msgXeroxHardErr;
    switch (state) {
        case XEROX_NOT_CONNECTED: return Locale::msgXeroxNotConnected;
        case XEROX_SOFT_ERR: return Locale::msgXeroxSoftErr;
        case XEROX_NO_PAPER: return trayConfigured ? Locale::msgXeroxNoPaper : "";
        case XEROX_NO_TONER: return Locale::msgXeroxNoToned;
        case XEROX_NO_DRUM: return Locale::msgXeroxNoDrum;
        case XEROX_RX_TRAY_FULL: return Locale::msgXeroxRxTrayFull;
        case XEROX_DOOR_OPEN: return Locale::msgXeroxDoorOpen;
        case XEROX_NO_CART: return Locale::msgXeroxNoCart;
        case XEROX_NON_ORIGINAL_CART: return Locale::msgXeroxNonXeroxCart;
        case XEROX_INSTALL_CARTRIDGE: return Locale::msgXeroxInstallCartridge;
        default: return "";
    }
}

// A soft error only allows change and is never latched, and a state without text is ignored. Any
// other state is latched in lastXeroxError, which keeps isBlocked true while it stays set.
std::string CAlgoritm::processXeroxError(XeroxState s) {
    std::string text = getXeroxErrorStr(s);
    if (s == XEROX_SOFT_ERR) {
        changeAllowed = true;  // transient: nothing latched
        return text;
    }
    if (text.empty()) return text;
    lastXeroxError = s;
    const int kTonerFault2 = 46;  // a hardware fault that also means no toner
    // Consumable counters are zeroed here: paper by Reset, toner and drum by decrementing their
    // whole value. A failed counter write throws after the error is already latched.
    if (s == XEROX_NO_PAPER && trayConfigured) paperLeft.Reset();
    if (s == XEROX_NO_TONER || int(s) == kTonerFault2 || s == XEROX_INSTALL_CARTRIDGE)
        tonerLeft.Dec(tonerLeft.Get());
    if (s == XEROX_NO_DRUM) drumLeft.Dec(drumLeft.Get());
    return text;
}

// The one-time work runs on the first call that sees the copier initialised. Any exception reports
// true while initDone_ keeps its value, so a later call can still run it.
bool CAlgoritm::IsInitDone() {
    try {
        if (xerox.IsInitDone() && !initDone_) {
            initDone_ = true;
            updateChangeCounters();
            setXeroxUseLot2(getXeroxUseLot2());
        }
        return initDone_;
    } catch (...) {
        return true;
    }
}

std::string CAlgoritm::getDateString() { return formatNow("%d.%m.%Y"); }
std::string CAlgoritm::getTimeString() { return formatNow("%H:%M:%S"); }

void CAlgoritm::setBlockedDispatcher(Glib::Dispatcher* d) { blockedDispatcher = d; }

// The credit never goes below zero: charging 200 against 150 leaves 0.
void CAlgoritm::chargeCredit(unsigned sum) { balance = sum > balance ? 0 : balance - sum; }
