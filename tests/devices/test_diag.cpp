// z7-diag against the simulator, and against a board that is not there or
// does not answer.
#include <gtest/gtest.h>

#include "BoardSupport.h"

using devtest::runCommand;
using devtest::SimBoard;

// Version, tubes and coin-changer state are set on the simulator before z7-diag connects; the
// default report must show them all.
TEST(Diag, ReportShowsEverything) {
    SimBoard sim({"--version", "SIM-7.1"});
    // Read against the expected line, 20 + 10 coins make 30, and 100·20 + 500·10 = 7000 hundredths
    // print as 70.00 roubles.
    sim.Control("tubes 100:20,500:10");
    sim.Control("coin-state 2");
    std::string out;
    ASSERT_EQ(runCommand(std::string(Z7_DIAG) + " --device " + sim.link, out), 0) << out;
    const char* expected[] = {"board version: SIM-7.1", "pages left on the toner",
                              "double-sided printed sheets, all time", "start-up     done",
                              "copy state   0 (ready)", "print state  0 (ready)", "paper tray   1",
                              "coin changer 2 (not working)", "bill state   0 (works)",
                              "change stock 70.00 roubles in 30 coins"};
    // Each line is searched for anywhere in the output, so order is not checked, and the full
    // output is printed on a miss.
    for (const char* e : expected) EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
}

TEST(Diag, RepeatedVersionGivesTheMedian) {
    SimBoard sim;
    std::string out;
    ASSERT_EQ(runCommand(std::string(Z7_DIAG) + " --device " + sim.link + " --count 5 version", out), 0);
    EXPECT_NE(out.find("exchanges: 5, median "), std::string::npos) << out;
}

TEST(Diag, MissingOrSilentBoardFails) {
    std::string out;
    // Exit status 1 marks a board that cannot be reached; stderr is joined to stdout so the
    // message lands in out.
    EXPECT_EQ(runCommand(std::string(Z7_DIAG) + " --device /nonexistent/z7-board 2>&1", out), 1);
    EXPECT_NE(out.find("cannot open the board device /nonexistent/z7-board"), std::string::npos) << out;

    SimBoard sim;
    sim.Control("link stall");
    EXPECT_EQ(runCommand(std::string(Z7_DIAG) + " --device " + sim.link + " states 2>&1", out), 1);
    EXPECT_NE(out.find("does not answer"), std::string::npos) << out;
}

TEST(Diag, RefusesBadArguments) {
    std::string out;
    // Status 2 marks refused arguments: no --device at all, a zero count, and a count given
    // together with report.
    EXPECT_EQ(runCommand(std::string(Z7_DIAG) + " report 2>&1", out), 2);
    EXPECT_EQ(runCommand(std::string(Z7_DIAG) + " --device x --count 0 version 2>&1", out), 2);
    EXPECT_EQ(runCommand(std::string(Z7_DIAG) + " --device x --count 3 report 2>&1", out), 2);
}
