/*
 * Sets up a private kiosk for one test and tears it down. The constructor makes a temporary tree,
 * moves the process into it, writes z7.config and points the wiring and the fixture helper's
 * environment at files inside it. Start builds the board link, dispatcher, MDB device and
 * controller, each on the one before, and Stop releases them in reverse. Sim, SimField and
 * SimCounters parse the simulator's word-based answers.
 */
#include "KioskRig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "ChildProcess.h"
#include "UsbBus.h"

namespace kiosktest {

namespace {

// The fixture helper gets a name of its own per rig, so the cancel
// command kills this rig's helper and nothing else.
std::string fixtureHelperCopy(const std::string& dir) {
    // The process id makes the path, and the pkill pattern built from it, distinct per test
    // process; copy_file throws if the file already exists.
    std::string path = dir + "/z7print-fixture-" + std::to_string(getpid()) + ".sh";
    std::filesystem::copy_file(Z7_FIXTURE_HELPER, path);
    chmod(path.c_str(), 0755);
    return path;
}

CAlgoritm::Wiring fastWiring() {
    CAlgoritm::Wiring w;
    w.xeroxTiming.pollMs = 5;
    w.xeroxTiming.cancelBudgetMs = 100;
    w.xeroxTiming.copyBaseMs = 3000;
    w.xeroxTiming.copyPerCopyMs = 500;
    w.xeroxTiming.copySide2Ms = 3000;
    w.mdbTiming.statusPollMs = 5;
    w.mdbTiming.changeLimitMs = 5000;
    w.side2PollMs = 2;
    w.watcherPollMs = 5;
    w.printWaitStepMs = 1;
    w.printWaitBudgetMs = 150;   // 150 counted polls, as in the field
    w.printingStateLimitMs = 300;
    w.upgradePollMs = 2;
    return w;
}

}  // namespace

KioskRig::KioskRig(const std::string& configText, const std::vector<std::string>& simArgs)
    : dir(z7test::makeTempDir("z7kiosk")), sim(simArgs), wiring(fastWiring()) {
    storageRoot = dir + "/mnt";
    programDir = dir + "/opt";
    helperDir = dir + "/helper";
    for (const std::string& d : {storageRoot, programDir, helperDir}) std::filesystem::create_directories(d);
    char cwd[4096];
    // Remembered so the destructor can return there before removing the tree; "/" if getcwd fails.
    oldCwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
    std::string config = configText;
    // A configText that names SelectFilePath keeps its own value.
    if (config.find("SelectFilePath") == std::string::npos)
        config += "SelectFilePath = \"" + storageRoot + "\";\n";
    z7test::writeFile(dir + "/z7.config", config);

    z7test::setPrinterPlugged(true);
    std::string helper = fixtureHelperCopy(dir);
    setenv("FAKE_HELPER_LOG", (helperDir + "/log").c_str(), 1);
    setenv("FAKE_HELPER_DIR", helperDir.c_str(), 1);
    wiring.printHelper = helper;
    // The print driver's pacing sleep becomes a counter, so printing does not wait and tests can
    // count released pages.
    wiring.printSleeper = [this](unsigned) { ++pagesReleased; };
    wiring.printCancelCommands = {"pkill -f " + helper + " >/dev/null 2>&1"};
    wiring.programDir = programDir;
    wiring.loaderDevice = dir + "/z7ldr-usb";
    wiring.upgradeLock = dir + "/z7-upgrade.lock";
    wiring.upgradeResult = dir + "/z7-upgrade.res";
}

KioskRig::~KioskRig() {
    // The controller and its board connection go before the directory they use is removed.
    Stop();
    if (chdir(oldCwd_.c_str()) != 0) {
    }
    z7test::removeTree(dir);
}

void KioskRig::Stop() {
    // Reverse of the order Start builds them in, since each is built on the one before it.
    alg_.reset();
    mdb_.reset();
    disp_.reset();
    board_.reset();
}

CAlgoritm& KioskRig::Start() {
    Stop();
    // Stop above closes any earlier board connection before a new one opens on the simulator's
    // link.
    board_ = std::make_unique<CUsbProtocol>(sim.link, devtest::fastLink());
    disp_ = std::make_unique<CPacketMasterDispatcher>(*board_);
    mdb_ = std::make_unique<CMdbHard>(*disp_, wiring.mdbTiming);
    // The wiring must point at the new devices before CAlgoritm is constructed from it.
    wiring.board = board_.get();
    wiring.dispatcher = disp_.get();
    wiring.mdb = mdb_.get();
    alg_ = std::make_unique<CAlgoritm>(wiring);
    return *alg_;
}

std::string KioskRig::Sim(const std::string& command) {
    std::string answer = sim.Control(command);
    // rfind("ok", 0) == 0 tests that the answer starts with ok.
    EXPECT_EQ(answer.rfind("ok", 0), 0u) << command << " -> " << answer;
    return answer;
}

std::string KioskRig::SimField(const std::string& command, const std::string& key) {
    std::istringstream words(Sim(command));
    // Returns the rest of the first word starting with key=: key "n" on "ok n=3" gives "3".
    for (std::string w; words >> w;)
        if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
    ADD_FAILURE() << "no " << key << " in " << command;
    return "";
}

std::vector<unsigned> KioskRig::SimCounters() {
    std::istringstream words(Sim("counters"));
    // Skips the leading ok, then collects numbers until the first word that is not one.
    std::string ok;
    words >> ok;
    std::vector<unsigned> values;
    for (unsigned v; words >> v;) values.push_back(v);
    return values;
}

void KioskRig::HelperAnswers(const std::string& operation, const std::string& lines) {
    z7test::writeFile(helperDir + "/" + operation + ".answer", lines);
}

std::string KioskRig::HelperLog() { return z7test::readFile(helperDir + "/log"); }

void KioskRig::Program(const std::string& name, const std::string& text) {
    std::string path = programDir + "/" + name;
    z7test::writeFile(path, text);
    chmod(path.c_str(), 0755);
}

}  // namespace kiosktest
