// The operator's service operations: counters, bookkeeping, settings,
// updates, logs, terminal, reboot and halt.  System work is done by the
// programs installed beside the kiosk (wiring_.programDir).

#include "Core/Algoritm.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "System/linux.h"
#include "UsbProtocol/UsbProtocol.h"

// getVersion puts the installed package's version after this text, in parentheses.
const char* const VERSION = "1.0.0 (2)";

namespace {

// Bare names; program() joins each one to wiring_.programDir.
const char kBoardLoader[] = "z7client";
// Looked for one directory level below the selected path, not in programDir.
const char kFirmwareFile[] = "z7pcb.bin";
const char kUpgradeWrapper[] = "upgrade_wrapper.py";
const char kTerminalControl[] = "ttyctl.py";
const char kReportWrapper[] = "z7-report-wrapper.py";
const char kRebootScript[] = "reboot.py";
const char kHaltScript[] = "halt.py";
// The package that getVersion asks dpkg about.
const char kPackageName[] = "z7";
// Update result when the wrapper left no readable result.
const int kUpgradeNoResult = 100;

// forkExec's own results.
const int kForkFailed = -1;
// Negative, so it cannot be mistaken for a child's exit status, which is 0..255. Returned when
// waitpid fails with anything but EINTR.
const int kWaitedForAnother = -2;
// The child was ended by a signal, so it has no exit status.
const int kChildSignalled = -3;

// True whenever stat succeeds, so a directory of that name also counts. A missing path, or a
// directory on the way that cannot be searched, gives false.
bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Runs a command line through the shell; true when it exited with 0.
bool shellSucceeded(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

// With the default wiring, "reboot.py" becomes "/opt/z7/reboot.py".
std::string CAlgoritm::program(const char* name) const { return wiring_.programDir + "/" + name; }

CountersInfo CAlgoritm::getCounters() {
    // A braced list is evaluated left to right, so the board counters are read in the menu's
    // order. The change values come from the members that updateChangeCounters last refreshed, and
    // they take the two places that reserved6 and reserved7 would fill.
    return CountersInfo{allMoney.Get(),      moneySum.Get(),     billSum.Get(),       billCount.Get(),
                        coinSum.Get(),       coinCount.Get(),    changeSum,           changeCount,
                        paperLeft.Get(),     tonerLeft.Get(),    drumLeft.Get(),      allSingleCopy.Get(),
                        allDuplexCopy.Get(), allSinglePrint.Get(), allDuplexPrint.Get(), singleCopy.Get(),
                        duplexCopy.Get(),    singlePrint.Get(),  duplexPrint.Get()};
}

bool CAlgoritm::resetCounters(std::initializer_list<CCounterHard*> counters) {
    try {
        // The list order is the write order. If billSum fails during incass, moneySum is already
        // zero and the later counters keep their values.
        for (CCounterHard* c : counters) c->Reset();
        return true;
    } catch (...) {
        return false;
    }
}

// Clears only the period counters (money, bills, coins and the four period job counts). The
// lifetime totals (allMoney and the all* job counters) and the paper, toner and drum counters are
// kept.
bool CAlgoritm::incass() {
    return resetCounters({&moneySum, &billSum, &billCount, &coinSum, &coinCount, &singleCopy, &duplexCopy,
                          &singlePrint, &duplexPrint});
}

bool CAlgoritm::resetToner() { return resetCounters({&tonerLeft}); }

bool CAlgoritm::resetDrum() { return resetCounters({&drumLeft}); }

bool CAlgoritm::addPaper(unsigned n) {
    try {
        // Zero means the operator has emptied the count, not that no paper was added.
        if (n == 0) {
            paperLeft.Reset();
            return true;
        }
        paperLeft.Inc(n);
        // If the copier still reports an empty tray, the latch stays while the added sheets stay
        // counted. If the poll throws, the result is false even though the paper was already
        // added.
        if (lastXeroxError == XEROX_NO_PAPER) {
            // The only way an empty tray is released.
            XeroxState state;
            xerox.GetPrintState(state);
            if (state != XEROX_NO_PAPER) lastXeroxError = XeroxState(0);
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Each value is narrowed to unsigned before it is stored, so only its low bits survive. The
// getters below read the same configuration entries back.
void CAlgoritm::setSingleCopyPrice(unsigned long v) { SingleCopyPrice.Set(unsigned(v)); }
void CAlgoritm::setDuplexCopyPrice(unsigned long v) { DuplexCopyPrice.Set(unsigned(v)); }
void CAlgoritm::setSinglePrintPrice(unsigned long v) { SinglePrintPrice.Set(unsigned(v)); }
void CAlgoritm::setDuplexPrintPrice(unsigned long v) { DuplexPrintPrice.Set(unsigned(v)); }
void CAlgoritm::setResetTimeout(unsigned long v) { ResetTimeout.Set(unsigned(v)); }
void CAlgoritm::setPaperLimit(unsigned long v) { PaperLimit.Set(unsigned(v)); }
void CAlgoritm::setCreditReset(bool on) { ResetCredit.Set(on ? 1 : 0); }
bool CAlgoritm::getCreditReset() { return ResetCredit.Get() != 0; }
bool CAlgoritm::getXeroxUseLot2() { return XeroxUseLot2.Get() != 0; }
unsigned CAlgoritm::getResetTimeout() { return ResetTimeout.Get(); }
unsigned CAlgoritm::getPaperLimit() { return PaperLimit.Get(); }
void CAlgoritm::setPassword(const std::string& s) { Password.Set(s); }
void CAlgoritm::setSupportString(const std::string& s) { SupportString.Set(s); }

// trayConfigured is set even if storing or the copier call then fails. A copier that rejects the
// tray number leaves the stored setting unchanged and reports nothing.
void CAlgoritm::setXeroxUseLot2(bool lot2) {
    trayConfigured = true;
    XeroxUseLot2.Set(lot2 ? 1 : 0);
    try {
        xerox.SetLotokNum(lot2 ? 2 : 1);
    } catch (...) {
    }
}

// Returns the child's exit status, or kForkFailed, kWaitedForAnother or kChildSignalled. args
// becomes argv exactly as given: updateBoard and startTTY pass the path first, while updateGUI
// passes nothing, so its child gets an empty argv.
int CAlgoritm::forkExec(const std::string& path, const std::vector<std::string>& args) {
    std::cout << "forkExec: " << path << std::endl;
    // The vector is built before fork: the child of a threaded process
    // should do as little as possible before execv.
    std::vector<char*> argv;
    for (const std::string& a : args) {
        std::cout << "param: " << a << std::endl;
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // Flushing now puts the lines logged so far ahead of the child's output.
    std::cout.flush();
    pid_t child = fork();
    if (child < 0) return kForkFailed;
    if (child == 0) {
        // execv returns only on failure, with -1. _exit(-1) then reaches the parent as status 255,
        // and it skips the exit handlers and stdio buffers copied from the parent.
        int res = execv(path.c_str(), argv.data());
        static const char kExecFailed[] = "res: -1\n";
        ssize_t ignored = write(STDOUT_FILENO, kExecFailed, sizeof kExecFailed - 1);
        (void)ignored;
        _exit(res);  // 255
    }
    int status = 0;
    pid_t waited;
    // Retrying on EINTR keeps a signal from losing the child's status.
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child) return kWaitedForAnother;
    if (WIFSIGNALED(status)) return kChildSignalled;
    // With no waitpid options, only a normal exit gets here.
    return WEXITSTATUS(status);
}

// Takes the first subdirectory, in readdir order, that holds the firmware. "." is a directory too,
// so a firmware file placed directly in the selected path is found. Entries whose d_type is
// DT_UNKNOWN are skipped. ok is set only when the loader exits with 0.
void CAlgoritm::updateBoard(bool* ok) {
    *ok = false;
    std::string root = SelectFilePath.Get();
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr) return;
    std::string firmware;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_type != DT_DIR) continue;
        std::string candidate = root + "/" + entry->d_name + "/" + kFirmwareFile;
        if (fileExists(candidate)) {
            firmware = candidate;
            break;
        }
    }
    closedir(dir);
    if (firmware.empty()) return;
    std::string loader = program(kBoardLoader);
    *ok = forkExec(loader, {loader, firmware, wiring_.loaderDevice}) == 0;
}

// The wrapper's exit status is ignored. The lock file is then polled for at most upgradeMaxPolls ×
// upgradePollMs, which is 241 × 500 ms ≈ 120 s by default. The code is read with %i, so hex and
// octal forms are accepted; if there is no file or no number, the result stays 100.
void CAlgoritm::updateGUI(int* result) {
    forkExec(program(kUpgradeWrapper), {});
    for (unsigned polls = 0; fileExists(wiring_.upgradeLock) && polls < wiring_.upgradeMaxPolls; ++polls)
        mSleep(wiring_.upgradePollMs);
    *result = kUpgradeNoResult;
    if (FILE* res = std::fopen(wiring_.upgradeResult.c_str(), "r")) {
        int code;
        if (std::fscanf(res, "%i", &code) == 1) *result = code;
        std::fclose(res);
    }
}

// The script's exit status is ignored.
void CAlgoritm::startTTY() {
    std::string tty = program(kTerminalControl);
    forkExec(tty, {tty, "start"});
}

// std::system runs the program through /bin/sh.
void CAlgoritm::saveLogsToUSB(bool* ok) { *ok = shellSucceeded(std::system(program(kReportWrapper).c_str())); }

// Returns std::system's raw result: -1 when no shell could be started, otherwise a wait status
// rather than the script's exit code.
int CAlgoritm::reboot() { return std::system(program(kRebootScript).c_str()); }

int CAlgoritm::halt() { return std::system(program(kHaltScript).c_str()); }

// If the dpkg query throws, the text reads "1.0.0 (2) (...)".
std::string CAlgoritm::getVersion() {
    std::string package;
    try {
        package = DpkgQuery::version(kPackageName);
    } catch (...) {
        package = "...";
    }
    return std::string(VERSION) + " (" + package + ")";
}

std::string CAlgoritm::getBoardVersion() {
    std::cout << "CAlgoritm::getBoardVersion" << std::endl;
    // Asks the board directly; nothing here catches a failure.
    return board_.GetBoardVersion();
}
