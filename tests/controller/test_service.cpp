// The operator's service operations: counters and bookkeeping against the
// board simulator, the service programs as fixture scripts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ChildProcess.h"
#include "KioskRig.h"

using kiosktest::KioskRig;

namespace {

// Each test gets its own KioskRig, started before the body runs; alg() returns the rig's
// CAlgoritm, so the tests call the kiosk logic directly while the rig's board simulator answers.
class Service : public ::testing::Test {
protected:
    void SetUp() override { rig.Start(); }
    CAlgoritm& alg() { return rig.alg(); }
    KioskRig rig;
};

// Flattens the counters in the order the service menu numbers them, so display position p is
// element p-1: position 1 is allMoney, 7 is changeSum and 9 is paperLeft, as in the diagnostics
// lines checked below.
std::vector<unsigned> asVector(const CountersInfo& c) {
    return {c.allMoney,      c.moneySum,      c.billSum,       c.billCount,      c.coinSum,
            c.coinCount,     c.changeSum,     c.changeCount,   c.paperLeft,      c.tonerLeft,
            c.drumLeft,      c.allSingleCopy, c.allDuplexCopy, c.allSinglePrint, c.allDuplexPrint,
            c.singleCopy,    c.duplexCopy,    c.singlePrint,   c.duplexPrint};
}

}  // namespace

TEST_F(Service, CashCollectionResetsOnlyTheSinceCollectionCounters) {
    // Every hard counter in the board's own order, which differs from the display order; the
    // simulator's counter list read back below uses these indexes, with allMoney at 0, moneySum at
    // 1 and paperLeft at 8.
    CCounterHard* all[] = {&alg().allMoney,   &alg().moneySum,      &alg().billSum,       &alg().billCount,
                           &alg().coinSum,    &alg().coinCount,     &alg().reserved6,     &alg().reserved7,
                           &alg().paperLeft,  &alg().tonerLeft,     &alg().drumLeft,      &alg().singleCopy,
                           &alg().duplexCopy, &alg().singlePrint,   &alg().duplexPrint,   &alg().allSingleCopy,
                           &alg().allDuplexCopy, &alg().allSinglePrint, &alg().allDuplexPrint};
    unsigned v = 10;
    // Gives each counter a different value, 10 for allMoney, 11 for moneySum and so on, so a
    // position that kept or cleared the wrong counter shows up.
    for (CCounterHard* c : all) c->Inc(v++);
    // Refreshes the change figures before the snapshot, so the change positions hold what the
    // board reports rather than a value added here.
    alg().updateChangeCounters();
    std::vector<unsigned> before = asVector(alg().getCounters());
    // ASSERT rather than EXPECT: after a failed collection the comparisons below would mean
    // nothing.
    ASSERT_TRUE(alg().incass());
    std::vector<unsigned> after = asVector(alg().getCounters());
    // Display positions (1-based) the collection clears.
    const std::set<int> cleared = {2, 3, 4, 5, 6, 16, 17, 18, 19};
    // A cleared position must read 0 and every other one must keep its value: position 2,
    // moneySum, goes from 11 to 0 while position 1, allMoney, stays at 10.
    for (int pos = 1; pos <= 19; ++pos) {
        SCOPED_TRACE(pos);
        EXPECT_EQ(after[pos - 1], cleared.count(pos) ? 0u : before[pos - 1]);
    }
    EXPECT_EQ(after[6], 7000u) << "change stock as last read";
    // The board's copy must agree: moneySum at index 1 cleared, the all-time allMoney at index 0
    // still 10.
    std::vector<unsigned> board = rig.SimCounters();
    EXPECT_EQ(board[1], 0u);
    EXPECT_EQ(board[0], 10u);
}

TEST_F(Service, TonerDrumAndPaperBookkeeping) {
    // Checked on the board: toner and drum resets set 8000 and 20000, and two additions of 500
    // sheets sum to 1000.
    EXPECT_TRUE(alg().resetToner());
    EXPECT_TRUE(alg().resetDrum());
    EXPECT_TRUE(alg().addPaper(500));
    EXPECT_TRUE(alg().addPaper(500));
    std::vector<unsigned> board = rig.SimCounters();
    EXPECT_EQ(board[9], 8000u);
    EXPECT_EQ(board[10], 20000u);
    EXPECT_EQ(board[8], 1000u);
    // Adding zero sheets is accepted and leaves the board's paper count at 0 rather than at 1000.
    EXPECT_TRUE(alg().addPaper(0));
    EXPECT_EQ(rig.SimCounters()[8], 0u);
    // From here on the simulator takes no writes.
    rig.Sim("link stall");
    EXPECT_FALSE(alg().resetToner()) << "a write the board never took is a failure";
}

// forkExec's result: a normal exit gives its status, death by a signal gives -3, and a program
// that cannot run gives 255.
TEST_F(Service, ForkExecResults) {
    rig.Program("exit3", "#!/bin/sh\nexit 3\n");
    rig.Program("killed", "#!/bin/sh\nkill -9 $$\n");
    // Writes $0 and each argument followed by '|', so an argument that was split or shell-expanded
    // would change the record.
    rig.Program("args", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"$(dirname \"$0\")/args.out\"\n");
    const struct {
        const char* name;
        std::string path;
        int result;
    } cases[] = {
        {"exit status", rig.programDir + "/exit3", 3},
        {"killed by a signal", rig.programDir + "/killed", -3},
        {"no such program", rig.programDir + "/missing", 255},
    };
    for (const auto& c : cases) EXPECT_EQ(alg().forkExec(c.path, {c.path}), c.result) << c.name;
    std::string prog = rig.programDir + "/args";
    // "a b" must arrive as one argument and "$(x)" unexpanded, which shows the arguments reach the
    // program as given, with no shell between.
    EXPECT_EQ(alg().forkExec(prog, {prog, "a b", "$(x)"}), 0);
    EXPECT_EQ(z7test::readFile(rig.programDir + "/args.out"), prog + "|a b|$(x)|");
}

TEST_F(Service, UpdateBoardFindsTheFirmwareInAnyFolderOfTheStorage) {
    // The loader records what it flashed and exits with the status in LOADER_EXIT.
    rig.Program("z7client", "#!/bin/sh\necho \"$1 $2\" > \"$(dirname \"$0\")/flashed\"\nexit ${LOADER_EXIT:-0}\n");
    // Each case lays out files under the storage root, sets the loader's exit status, and gives
    // the expected result and the firmware path the loader must receive; its second argument must
    // be the wiring's loader device.
    struct Case {
        const char* name;
        std::vector<std::string> files;  // below the storage root
        const char* loaderExit;
        bool ok;
        std::string flashed;            // relative to the storage root; "" = not run
    };
    const Case cases[] = {
        {"no firmware anywhere", {"a/readme.txt"}, "0", false, ""},
        {"firmware in b, not in a", {"a/readme.txt", "b/z7pcb.bin"}, "0", true, "b/z7pcb.bin"},
        {"firmware in the root itself", {"z7pcb.bin"}, "0", true, "./z7pcb.bin"},
        {"loader fails", {"b/z7pcb.bin"}, "1", false, "b/z7pcb.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the storage and the last marker so each case sees only its own files.
        std::filesystem::remove_all(rig.storageRoot);
        std::filesystem::remove(rig.programDir + "/flashed");
        for (const std::string& f : c.files) {
            std::filesystem::create_directories(std::filesystem::path(rig.storageRoot + "/" + f).parent_path());
            z7test::writeFile(rig.storageRoot + "/" + f, "firmware");
        }
        // Set in this process so the loader, started as a child, inherits it.
        setenv("LOADER_EXIT", c.loaderExit, 1);
        // Starts at the opposite of the expected value, so an updateBoard that never writes ok
        // fails the check.
        bool ok = !c.ok;
        alg().updateBoard(&ok);
        EXPECT_EQ(ok, c.ok);
        std::string flashed = z7test::readFile(rig.programDir + "/flashed");
        // An absent marker reads as empty here, meaning the loader never ran.
        if (c.flashed.empty())
            EXPECT_EQ(flashed, "");
        else
            EXPECT_EQ(flashed, rig.storageRoot + "/" + c.flashed + " " + rig.wiring.loaderDevice + "\n");
    }
    // Keeps the loader status from reaching later tests.
    unsetenv("LOADER_EXIT");
}

// updateGUI runs the upgrade wrapper, waits while the lock file exists, then reads a number from
// the result file; a missing file or one without a number gives 100.
TEST_F(Service, UpdateGuiWaitsForTheLockAndReadsTheResult) {
    const std::string lock = rig.wiring.upgradeLock, res = rig.wiring.upgradeResult;
    struct Case {
        const char* name;
        std::string wrapper;
        int result;
    };
    // The second wrapper takes the lock and returns at once, leaving a background job that writes
    // 0 and drops the lock 0.2 s later; a reader that did not wait would find no result.
    const Case cases[] = {
        {"result without a lock", "#!/bin/sh\necho 65 > " + res + "\n", 65},
        {"lock held a while, then success",
         "#!/bin/sh\ntouch " + lock + "\n(sleep 0.2; echo 0 > " + res + "; rm " + lock + ") &\n", 0},
        {"no result file", "#!/bin/sh\nexit 0\n", 100},
        {"result file without a number", "#!/bin/sh\necho oops > " + res + "\n", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's result so a stale number cannot pass.
        std::filesystem::remove(res);
        rig.Program("upgrade_wrapper.py", c.wrapper);
        // -1 is none of the expected results, so an unset result fails.
        int result = -1;
        alg().updateGUI(&result);
        EXPECT_EQ(result, c.result);
    }
}

// Only exit status 0 counts as saved; a non-zero exit and death by a signal both leave ok false.
TEST_F(Service, SaveLogsSucceedsOnlyOnExitZero) {
    const struct {
        const char* script;
        bool ok;
    } cases[] = {{"#!/bin/sh\nexit 0\n", true}, {"#!/bin/sh\nexit 1\n", false}, {"#!/bin/sh\nkill -9 $$\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        rig.Program("z7-report-wrapper.py", c.script);
        bool ok = !c.ok;
        alg().saveLogsToUSB(&ok);
        EXPECT_EQ(ok, c.ok);
    }
}

TEST_F(Service, TerminalRebootAndHaltRunTheirPrograms) {
    // Each script records its arguments in <name>.ran beside itself.
    for (const char* name : {"ttyctl.py", "reboot.py", "halt.py"})
        rig.Program(name, std::string("#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/") + name + ".ran\"\n");
    alg().startTTY();
    alg().reboot();
    alg().halt();
    // startTTY passes "start"; reboot and halt pass no arguments, so echo writes only a newline.
    EXPECT_EQ(z7test::readFile(rig.programDir + "/ttyctl.py.ran"), "start\n");
    EXPECT_EQ(z7test::readFile(rig.programDir + "/reboot.py.ran"), "\n");
    EXPECT_EQ(z7test::readFile(rig.programDir + "/halt.py.ran"), "\n");
}

TEST_F(Service, SettingsAreStoredAndTheTrayIsSent) {
    alg().setSingleCopyPrice(150);
    alg().setPaperLimit(20);
    alg().setCreditReset(true);
    alg().setXeroxUseLot2(true);
    // Turning on the second lot makes the board's tray state read "2".
    EXPECT_EQ(rig.SimField("state", "tray"), "2");
    EXPECT_TRUE(alg().trayConfigured);
    // Each setting must land in the settings file as a "Key = value;" line, booleans as 1.
    std::string file = z7test::readFile(rig.dir + "/z7.config");
    for (const char* line : {"SingleCopyPrice = 150;", "PaperLimit = 20;", "ResetCredit = 1;", "XeroxUseLot2 = 1;"})
        EXPECT_NE(file.find(line), std::string::npos) << line;
    EXPECT_THROW(alg().SelectFilePath.Set("/elsewhere"), CConfigReadOnlyParamException);
}

TEST_F(Service, Versions) {
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(alg().getVersion().rfind("1.0.0 (2) (", 0), 0u) << alg().getVersion();
    EXPECT_EQ(alg().getBoardVersion(), "Z7-BOARDSIM 1.0");
}

// The values set here give known lines: 12345 kopecks show as 123.45р, three notes as 3шт, 480
// sheets as 480шт, and a change stock of 7000 as 70.00р.
TEST_F(Service, DiagnosticsToolShowsTheServiceMenuView) {
    alg().addPaper(480);
    alg().allMoney.Inc(12345);
    alg().billCount.Inc(3);
    rig.Stop();  // the tool opens the board itself
    std::string out;
    // Only the tool's standard output is captured; each expected line must appear in it.
    int status = devtest::runCommand(std::string(Z7_DIAG) + " --device " + rig.sim.link + " service", out);
    EXPECT_EQ(status, 0) << out;
    const char* lines[] = {
        " 1  all-time net money                             123.45р\n",
        " 4  bank notes since collection                    3шт\n",
        " 7  change stock value                             70.00р\n",
        " 9  sheets of paper left                           480шт\n",
    };
    for (const char* line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << out;
}
