#pragma once
// The kiosk's controller: the customer's credit, money taken in, prices,
// accounting in the nineteen board counters, change, blocking and copier
// faults (Algoritm.cpp); the paid copy and print jobs (AlgoritmJobs.cpp);
// the operator's service operations (AlgoritmService.cpp).
//
// One process-wide instance, made by instance() from main and never
// destroyed.  It has no lock: the GUI thread and at most one worker job use
// it, and the GUI does not run the periodic work while a job runs.  Failures
// of the devices are caught here and become booleans, defaults or Russian
// texts for the customer; only the configuration setters let theirs through.

#include <glibmm/dispatcher.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Config/Config.h"
#include "Counters/CountersHard.h"
#include "Mdb/MdbHard.h"
#include "Mdb/MdbIface.h"
#include "Print/Print.h"
#include "Xerox/Xerox.h"

#include "Packet/Packet.h"

// A copy job as the copy screen sets it.
struct CopyParams {
    unsigned count = 1;       // copies, 1-10
    unsigned scale = 100;     // percent, 30-400
    unsigned brightness = 2;  // step 0-4
    bool duplex = false;
};

// A print job as the print screen sets it.
struct PrintParams {
    std::string path;
    PrintOrientation orientation = PORTRAIT;
    bool fit = false;
    bool duplex = false;
    int pageCount = 0;
    int currentPage = 1;
    std::vector<bool> pages;  // entry i set: page i printed; entry 0 is no page

    // Portrait, no fit, single-sided, first page, every page selected.
    void reset();
    // pageCount + 1 entries, entries 1..pageCount set.
    void resetPages();
    // How many of pages 1..pageCount are selected.
    int selectedPages() const;
};

// The operator's nineteen values in the service menu's order.
struct CountersInfo {
    unsigned allMoney, moneySum, billSum, billCount, coinSum, coinCount;
    unsigned changeSum, changeCount;
    unsigned paperLeft, tonerLeft, drumLeft;
    unsigned allSingleCopy, allDuplexCopy, allSinglePrint, allDuplexPrint;
    unsigned singleCopy, duplexCopy, singlePrint, duplexPrint;
};

// The program's own version text.
extern const char* const VERSION;

// Stop flag of the print fault watcher; written by the print job.
extern std::atomic<bool> stop_print_errors_control;

class CAlgoritm : public CConfig {
public:
    // Where the controller's outside world is.  instance() wires the
    // program's board connection and dispatcher and keeps every other
    // default; tests hand in their own board, helper and programs.
    struct Wiring {
        CUsbProtocol* board = nullptr;                 // required
        CPacketMasterDispatcher* dispatcher = nullptr; // required
        CMdbIface* mdb = nullptr;                      // null: payment devices on the board
        CXerox::Timing xeroxTiming;
        CMdbHard::Timing mdbTiming;
        std::string printHelper = CPrint::kHelperPath;
        CPrint::Sleeper printSleeper;                  // empty: real sleeps
        std::vector<std::string> printCancelCommands = CPrint::defaultCancelCommands();
        std::string programDir = "/opt/z7";
        std::string loaderDevice = "/dev/z7ldr-usb";
        std::string upgradeLock = "/tmp/z7-upgrade.lock";
        std::string upgradeResult = "/tmp/z7-upgrade.res";
        // Waits, in milliseconds.
        unsigned side2PollMs = 100;
        unsigned watcherPollMs = 500;
        unsigned printWaitStepMs = 200;
        unsigned printWaitBudgetMs = 30000;
        // A copier that claims to print for longer than this after the
        // driver has finished is taken as stuck.
        unsigned printingStateLimitMs = 10 * 60 * 1000;
        unsigned upgradePollMs = 500;
        unsigned upgradeMaxPolls = 241;
    };

    // The process's controller, created on the first call (from main) on
    // the program's board connection.
    static CAlgoritm* instance();

    // A controller on the given wiring (instance() uses the defaults).
    explicit CAlgoritm(const Wiring& wiring);

    // --- credit, money, blocking (periodic work) ---
    unsigned getBalance();               // periodic work, money in, copier poll; the credit
    void exec();                         // blocking, fault release, payment lock, notification
    bool isBlocked(std::string* reason); // the verdict; reason in Russian when blocked
    void unblockXeroxIfAvailable();      // releases a cleared copier hardware fault
    void onMoneyAccepted(MdbCounters m); // credits and books money taken in
    void deliverChange();                // pays the credit out in portions of 10000
    void enableChange();                 // the customer may end work for change
    void changeLoadEnable(bool on);      // operator loading change: money not credited
    void updateChangeCounters();         // refreshes the change stock (0 on failure)
    bool isCoinWorking();
    bool isBillWorking();
    bool isEndWorkAvailable();
    bool isPaperLimitActive();
    bool isCopyAvailable();
    bool isPrintAvailable();
    unsigned getCopySum(CopyParams p);
    unsigned getPrintSum(PrintParams p, int pages);
    unsigned getSingleCopyPrice();
    unsigned getDuplexCopyPrice();
    unsigned getSinglePrintPrice();
    unsigned getDuplexPrintPrice();
    std::string getPassword();
    std::string getSupportString();
    std::string GetSelectFilePath();
    std::string getXeroxErrorStr(XeroxState s);  // "" when s is no fault
    std::string processXeroxError(XeroxState s); // the text, and latches the fault
    bool IsInitDone();
    std::string getDateString();  // "%d.%m.%Y"
    std::string getTimeString();  // "%H:%M:%S"
    void setBlockedDispatcher(Glib::Dispatcher* d);

    // --- paid jobs (worker thread unless noted) ---
    void makeCopy(CopyParams p, std::string* error);
    void setScanSide2Dispatcher(Glib::Dispatcher* d);  // GUI thread
    void startScanSide2();                             // GUI thread
    void makePrintOpen(PrintParams* params, bool* ok);
    void makePrintPreview(PrintParams* params, bool* ok);
    void cancelPreview();  // GUI thread
    void makePrint(PrintParams params, std::string* error);
    void cancelPrint();    // GUI thread
    static void* print_errors_control(void* controller);
    void onCopyDone(CopyParams p);
    void onPrintDone(PrintParams params, int pages);

    // --- service operations ---
    CountersInfo getCounters();
    bool incass();
    bool resetToner();
    bool resetDrum();
    bool addPaper(unsigned n);
    void setSingleCopyPrice(unsigned long v);
    void setDuplexCopyPrice(unsigned long v);
    void setSinglePrintPrice(unsigned long v);
    void setDuplexPrintPrice(unsigned long v);
    void setResetTimeout(unsigned long v);
    void setPaperLimit(unsigned long v);
    void setCreditReset(bool on);
    void setXeroxUseLot2(bool lot2);
    bool getCreditReset();
    bool getXeroxUseLot2();
    unsigned getResetTimeout();
    unsigned getPaperLimit();
    void setPassword(const std::string& s);
    void setSupportString(const std::string& s);
    void updateBoard(bool* ok);
    void updateGUI(int* result);
    void startTTY();
    void saveLogsToUSB(bool* ok);
    int reboot();
    int halt();
    std::string getVersion();
    std::string getBoardVersion();
    int forkExec(const std::string& path, const std::vector<std::string>& args);

private:
    void chargeCredit(unsigned sum);  // takes sum from the credit, not below 0
    // Resets the counters in order; false as soon as one write fails (the
    // earlier resets stay done).
    bool resetCounters(std::initializer_list<CCounterHard*> counters);
    void waitForSecondSide();
    int waitForCopierAfterPrinting(const PrintParams& params, int printed, std::string* error);
    std::string program(const char* name) const;

    Wiring wiring_;
    CUsbProtocol& board_;
    CPacketMasterDispatcher& dispatcher_;

public:
    // Members in the order they are made: the counters (read from the board
    // one by one), the copier, the print driver; the payment devices last.
    CCounterHard allMoney, moneySum, billSum, billCount, coinSum, coinCount;
    CCounterHard reserved6, reserved7;
    CCounterHard paperLeft, tonerLeft, drumLeft;
    CCounterHard singleCopy, duplexCopy, singlePrint, duplexPrint;
    CCounterHard allSingleCopy, allDuplexCopy, allSinglePrint, allDuplexPrint;
    CXerox xerox;
    CPrint print;

    unsigned balance = 0;
    bool changeAllowed = false;
    bool paperLimitActive = false;
    XeroxState lastXeroxError = XeroxState(0);
    bool trayConfigured = false;
    Glib::Dispatcher* blockedDispatcher = nullptr;
    std::atomic<bool> previewCancel{false};
    std::atomic<bool> printCancel{false};
    Glib::Dispatcher* scanSide2Dispatcher = nullptr;
    std::atomic<bool> scanSide2Go{false};
    unsigned changeSum = 0;
    unsigned changeCount = 0;
    bool changeLoadMode = false;
    CMdbIface* mdb;  // made last; lives for the process

private:
    bool mdbLocked_ = false;    // lock state last sent by exec
    bool mdbLockSent_ = false;  // exec has sent a lock state since start
    bool oldBlocked_ = false;   // previous verdict of isBlocked
    bool initDone_ = false;     // IsInitDone has finished the start-up steps
    static CAlgoritm* inst;
};
