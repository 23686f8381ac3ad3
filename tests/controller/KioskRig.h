#pragma once
// A whole kiosk minus the screen, for the controller's tests: the board
// simulator on a private pseudo-terminal, a USB bus with the printer, the
// print driver on the fixture helper script, the service programs in a
// private directory, and z7.config in a private working directory.  Every
// wait of the controller and the devices is shortened.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "BoardSupport.h"
#include "Core/Algoritm.h"

namespace kiosktest {

class KioskRig {
public:
    // configText is written as z7.config before the controller is made
    // (SelectFilePath is pointed at storageRoot unless configText sets it).
    explicit KioskRig(const std::string& configText = "", const std::vector<std::string>& simArgs = {});
    ~KioskRig();

    // Builds the controller (again, after Restart of the simulator, say).
    CAlgoritm& Start();
    CAlgoritm& alg() { return *alg_; }
    // Drops the controller and closes its board connection.
    void Stop();

    // One control command to the simulator; fails the test on "error".
    std::string Sim(const std::string& command);
    // A "key=value" field of the simulator's state or ledger line.
    std::string SimField(const std::string& command, const std::string& key);
    // The simulator's nineteen counters.
    std::vector<unsigned> SimCounters();

    // Answers of the fixture print helper: writes <operation>.answer.
    void HelperAnswers(const std::string& operation, const std::string& lines);
    // Everything the fixture helper was started with, one argument a line.
    std::string HelperLog();
    // Pages the print driver has released to the helper so far (its pacing
    // sleep comes before each release).
    std::atomic<int> pagesReleased{0};

    // Writes an executable program into the programs directory.
    void Program(const std::string& name, const std::string& text);

    std::string dir, storageRoot, programDir, helperDir;
    devtest::SimBoard sim;
    CAlgoritm::Wiring wiring;

private:
    std::unique_ptr<CUsbProtocol> board_;
    std::unique_ptr<CPacketMasterDispatcher> disp_;
    std::unique_ptr<CMdbHard> mdb_;
    std::unique_ptr<CAlgoritm> alg_;
    std::string oldCwd_;
};

}  // namespace kiosktest
