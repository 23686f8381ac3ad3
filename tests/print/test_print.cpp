// The print driver against a fixture helper that records its arguments and
// answers from files, so that argument vectors, answer parsing, pacing and
// failures are seen exactly as the driver produces them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "Print/Print.h"

namespace {

// getline drops each newline, and a trailing newline adds no empty line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test copies the fake helper into a fresh temporary directory and points it, through the
// environment, at a log file and at per-operation answer files in that directory.
class PrintDriver : public ::testing::Test {
protected:
    void SetUp() override {
        dir = z7test::makeTempDir("z7print");
        // A name of our own, so that Cancel's killall reaches this test's
        // helper only, never one of a test running beside it.
        helper = dir + "/fx" + std::to_string(getpid());
        std::filesystem::copy_file(Z7_FAKE_HELPER, helper);
        // These variables are inherited by the helper processes the driver starts.
        setenv("FAKE_HELPER_LOG", (dir + "/log").c_str(), 1);
        setenv("FAKE_HELPER_DIR", dir.c_str(), 1);
    }
    void TearDown() override { z7test::removeTree(dir); }

    // The fake helper answers an operation from the file "<operation>.answer".
    void answer(const std::string& operation, const std::string& text) {
        z7test::writeFile(dir + "/" + operation + ".answer", text);
    }
    // The argument vectors of every run so far, in order.
    std::vector<std::vector<std::string>> runs() {
        // Starts with one open run; each "--end--" closes it and opens the next. Example:
        // "a\nb\n--end--\n" gives [[a,b],[]], and the trailing empty run is dropped, leaving
        // [[a,b]]. With no log at all the result is empty.
        std::vector<std::vector<std::string>> all(1);
        for (const std::string& line : splitLines(z7test::readFile(dir + "/log"))) {
            if (line == "--end--")
                all.emplace_back();
            else
                all.back().push_back(line);
        }
        all.pop_back();
        return all;
    }
    CPrint driver() {
        // The pacing callback records the requested milliseconds instead of sleeping, and the
        // single cancel command names only this helper copy.
        return CPrint(helper, [this](unsigned ms) { delays.push_back(ms); },
                      {"/usr/bin/killall -q -TERM " + std::filesystem::path(helper).filename().string()});
    }

    std::string dir;
    std::string helper;
    std::vector<unsigned> delays;
};

TEST_F(PrintDriver, EachOperationRunsTheHelperWithItsOptions) {
    answer("class_name", "pdf\n");
    CPrint print = driver();
    // The path holds spaces, quotes, a command substitution and a newline; the expected vector
    // passes it through unchanged as one argument.
    const std::string hostile = "/z7mnt/usb0/ -x \"a'b\" $(touch pwned)\nline.pdf";
    print.Open(hostile);
    print.GetNumPages();
    print.GetNumPagesReal();
    print.GetMimeType();
    print.MakePreview();
    print.Close();
    print.SetPrintSettings("1,3", true, false, LANDSCAPE);
    print.SetPrintSettings("", false, false, PORTRAIT);
    // Each SetPrintSettings call is expected to query the class name first and then run the setup.
    std::vector<std::vector<std::string>> expected = {
        {helper, "--job=0", "--prepare=" + hostile, "-v"},
        {helper, "--job=0", "--page_count", "-v"},
        {helper, "--job=0", "--real_page_count", "-v"},
        {helper, "--job=0", "--mime_type", "-v"},
        {helper, "--job=0", "--preview", "-v"},
        {helper, "--job=0", "--clear", "-v"},
        {helper, "--job=0", "--class_name", "-v"},
        {helper, "--job=0", "--setup", "--pages=1,3", "--duplex", "--landscape", "-v"},
        {helper, "--job=0", "--class_name", "-v"},
        {helper, "--job=0", "--setup", "-v"},
    };
    // The path with a newline spans two log lines; join it back.
    std::vector<std::vector<std::string>> got = runs();
    ASSERT_GE(got.size(), 1u);
    // The newline inside the path splits the first run's third argument over two log lines, so
    // that run has five lines instead of four.
    ASSERT_EQ(got[0].size(), 5u);
    got[0][2] += "\n" + got[0][3];
    got[0].erase(got[0].begin() + 3);
    EXPECT_EQ(got, expected);
    // This is relative to the working directory; it exists only if some shell ran the substitution
    // in the path.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// Sheets are A4 in points (595 x 842). Pictures, and boxes wider than the sheet, get 72 points
// added to each box side: 595/667 ≈ 0.892 is written as "--scale=0.89".
TEST_F(PrintDriver, FitScalesFromTheBoxAndTheClass) {
    struct Case {
        const char* name;
        const char* box;
        const char* className;
        PrintOrientation orientation;
        double factor;
        std::vector<std::string> setupOptions;  // of SetPrintSettings("", false, fit=true, ...)
    };
    const Case cases[] = {
        {"A4 document fits as it is", "0,0,595,842\n", "pdf", PORTRAIT, 1.0, {"--scale=1.00", "--center"}},
        // Pictures keep a margin: min(842/914, 595/667).
        {"A4 picture", "0,0,595,842\n", "image", PORTRAIT, 595.0 / 667, {"--scale=0.89", "--center"}},
        // Wider than the landscape sheet: margin, min(595/914, 842/1262).
        {"A3 landscape", "0,0,1190,842\n", "pdf", LANDSCAPE, 595.0 / 914,
         {"--scale=0.65", "--center", "--landscape"}},
        {"box given corner to corner backwards", "595,842,0,0\n", "pdf", PORTRAIT, 1.0, {"--scale=1.00", "--center"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer("bounding_box", c.box);
        answer("class_name", std::string(c.className) + "\n");
        CPrint print = driver();
        EXPECT_NEAR(print.GetScaleFactor(c.orientation), c.factor, 1e-9);
        // Fit is needed exactly when the factor is below 1; fit=true still writes "--scale=1.00"
        // when nothing shrinks.
        EXPECT_EQ(print.NeedsFit(c.orientation), c.factor < 1);
        // Clearing the log leaves only the three runs made by SetPrintSettings: bounding box,
        // class name and setup.
        std::filesystem::remove(dir + "/log");
        print.SetPrintSettings("", false, true, c.orientation);
        std::vector<std::vector<std::string>> got = runs();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0][2], "--bounding_box");
        EXPECT_EQ(got[1][2], "--class_name");
        std::vector<std::string> setup{helper, "--job=0", "--setup"};
        setup.insert(setup.end(), c.setupOptions.begin(), c.setupOptions.end());
        setup.push_back("-v");
        EXPECT_EQ(got[2], setup);
    }
}

TEST_F(PrintDriver, ScaleIsWrittenInTheNumericLocale) {
    // ru_RU uses a decimal comma, so the scale is expected to be formatted in the current
    // LC_NUMERIC locale.
    if (!std::setlocale(LC_NUMERIC, "ru_RU.UTF-8")) GTEST_SKIP() << "ru_RU.UTF-8 not generated";
    answer("bounding_box", "0,0,595,842\n");
    answer("class_name", "image\n");
    driver().SetPrintSettings("", false, true, PORTRAIT);
    // The locale is restored before asserting, so a failure cannot leak the comma locale into
    // later tests.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(runs().back()[3], "--scale=0,89");
}

TEST_F(PrintDriver, PicturesAreCentredWithoutFit) {
    answer("class_name", "image\n");
    // A picture gets "--center" even without fit, and with no "--scale".
    driver().SetPrintSettings("2", false, false, PORTRAIT);
    std::vector<std::string> setup{helper, "--job=0", "--setup", "--pages=2", "--center", "-v"};
    EXPECT_EQ(runs().back(), setup);
}

TEST_F(PrintDriver, AnswersAreParsed) {
    // Lines starting with '*' are log lines and are skipped even when they hold digits, so the
    // count is 7; an answer without digits gives 0.
    answer("page_count", "* converting\n*12\n7\n");
    answer("real_page_count", "no digits\n");
    answer("class_name", "* log\nimage\n");
    answer("mime_type", "application/pdf\n");
    answer("bounding_box", "*0,0,1,1\n0,0,842,595\n");
    CPrint print = driver();
    EXPECT_EQ(print.GetNumPages(), 7);
    EXPECT_EQ(print.GetNumPagesReal(), 0);
    EXPECT_EQ(print.GetClassName(), "image");
    EXPECT_EQ(print.GetMimeType(), "application/pdf");
    int x1, y1, x2, y2;
    print.GetBoundingBox(x1, y1, x2, y2);
    EXPECT_EQ((std::vector<int>{x1, y1, x2, y2}), (std::vector<int>{0, 0, 842, 595}));
    EXPECT_EQ(print.GetOrientation(), LANDSCAPE);
    // A new answer between calls: the orientation is expected to reflect the box now on file, and
    // a 600 x 600 page counts as portrait.
    answer("bounding_box", "0,0,600,600\n");
    EXPECT_EQ(print.GetOrientation(), PORTRAIT) << "a square page stands upright";
}

TEST_F(PrintDriver, LongAnswerLinesArriveInPieces) {
    // A 150-character log line: its first 99 characters are a log piece,
    // the rest is read as an answer line of its own.
    std::string logLine = "*" + std::string(149, 'x');
    answer("class_name", logLine + "\npdf\n");
    // The 51 leftover 'x' and "pdf" are expected to be joined by a newline, with the final newline
    // dropped.
    EXPECT_EQ(driver().GetClassName(), std::string(51, 'x') + "\npdf");
}

TEST_F(PrintDriver, FailuresThrowWithTheirMessage) {
    struct Case {
        const char* name;
        const char* operation;
        const char* answer;
        std::function<void(CPrint&)> call;
        std::string message;
    };
    // A non-zero exit after a query answer and a print helper dying both report "waitpid()
    // failed"; a failing run reports its command line, each word followed by a space.
    const Case cases[] = {
        {"query exits non-zero after answering", "page_count", "5\nexit 3\n",
         [](CPrint& p) { p.GetNumPages(); }, "waitpid() failed"},
        {"run exits non-zero", "preview", "exit 1\n", [](CPrint& p) { p.MakePreview(); },
         helper + " --job=0 --preview -v "},
        {"box with three numbers", "bounding_box", "1,2,3\n",
         [](CPrint& p) { int a, b, c, d; p.GetBoundingBox(a, b, c, d); }, "bad response 1,2,3\n"},
        {"empty box cannot be scaled", "bounding_box", "0,0,0,842\n",
         [](CPrint& p) { p.GetScaleFactor(PORTRAIT); }, "empty bounding box"},
        {"printing helper dies without Cancel", "print", "page 1\nwait\nexit 9\n",
         [](CPrint& p) { p.Print(false); }, "waitpid() failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.operation, c.answer);
        CPrint print = driver();
        try {
            c.call(print);
            // ADD_FAILURE rather than FAIL, so the remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (CPrintException& e) {
            EXPECT_EQ(e.GetStdMsg(), c.message);
        }
    }
}

TEST_F(PrintDriver, MissingHelperFailsTheRun) {
    // The one-argument constructor takes the helper path; here the path names nothing, so every
    // run fails.
    CPrint print(dir + "/absent");
    try {
        print.Open("/z7mnt/a.pdf");
        FAIL() << "no exception";
    } catch (CPrintException& e) {
        EXPECT_EQ(e.GetStdMsg(), dir + "/absent --job=0 --prepare=/z7mnt/a.pdf -v ");
    }
    EXPECT_THROW(print.GetNumPages(), CPrintException);
}

TEST_F(PrintDriver, PrintIsPacedAndCounted) {
    struct Case {
        const char* name;
        bool duplex;
        const char* answer;
        int result;
        std::vector<unsigned> delays;
    };
    // One-sided: 13000 ms before the first page and 5000 before each later one. Two-sided: 0
    // before odd pages and 14000 after even ones, with 12000 for the last. The result is the
    // number of released pages, capped by the total.
    const Case cases[] = {
        {"two pages one-sided", false, "page 1\nwait\npage 2\nwait\ntotal 2\n", 2, {13000, 5000}},
        {"total below the released count", false, "page 1\nwait\ntotal 0\n", 0, {13000}},
        {"total above the released count", false, "page 1\nwait\npage 2\nwait\ntotal 5\n", 2, {13000, 5000}},
        {"end of stream without total", false, "page 1\nwait\npage 2\nwait\npage 3\nwait\n", 3,
         {13000, 5000, 5000}},
        {"log lines release nothing", false, "*page 1\nnoise\npage 7\nwait\ntotal 1\n", 1, {13000}},
        {"ten pages two-sided", true,
         "page 1\nwait\npage 2\nwait\npage 3\nwait\npage 4\nwait\npage 5\nwait\npage 6\nwait\n"
         "page 7\nwait\npage 8\nwait\npage 9\nwait\npage 10\nwait\ntotal 10\n",
         10, {0, 14000, 0, 14000, 0, 14000, 0, 14000, 0, 12000}},
        {"nothing to print", true, "total 0\n", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer("print", c.answer);
        delays.clear();
        CPrint print = driver();
        EXPECT_EQ(print.Print(c.duplex), c.result);
        EXPECT_EQ(delays, c.delays);
    }
}

TEST_F(PrintDriver, CancelDuringPacingChargesOnlyReleasedPages) {
    answer("print", "page 1\nwait\npage 2\nwait\npage 3\nwait\ntotal 3\n");
    // The callback needs the driver it belongs to, so the pointer is filled in right after
    // construction.
    CPrint* self = nullptr;
    CPrint print(helper,
                 [&](unsigned ms) {
                     delays.push_back(ms);
                     // The copier fails while page 2 waits for its turn.
                     if (delays.size() == 2) self->Cancel();
                 },
                 {"/usr/bin/killall -q -TERM " + std::filesystem::path(helper).filename().string()});
    self = &print;
    // Page 1 is charged; page 2 was cancelled while it waited for its delay, so it is not.
    EXPECT_EQ(print.Print(false), 1);
}

TEST_F(PrintDriver, CancelFromAnotherThreadEndsARunningOperation) {
    answer("preview", "hang\n");
    CPrint print = driver();
    auto started = std::chrono::steady_clock::now();
    std::thread canceller([&] {
        // Wait until the helper has started (it logs its arguments first).
        while (!std::filesystem::exists(dir + "/log")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        print.Cancel();
    });
    EXPECT_THROW(print.MakePreview(), CPrintException);
    canceller.join();
    // The bound shows the hanging helper was ended by Cancel rather than left to run on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "the helper was not killed";
}

TEST_F(PrintDriver, CancelledPrintEndsWithoutError) {
    answer("print", "page 1\nwait\npage 2\nhang\n");
    CPrint print = driver();
    std::thread canceller([&] {
        while (runs().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        print.Cancel();
    });
    int released = -1;
    try {
        released = print.Print(false);
    } catch (CPrintException& e) {
        ADD_FAILURE() << e.GetStdMsg();
    }
    canceller.join();
    // A cancelled print returns the pages released so far without throwing.
    EXPECT_EQ(released, 2);
}

TEST(PrintDriverDefaults, TheInstalledHelperAndTheKillCommands) {
    EXPECT_STREQ(CPrint::kHelperPath, "/opt/z7/z7print.py");
    std::vector<std::string> expected{
        "/usr/bin/killall -TERM z7print.py",
        "/usr/bin/killall -KILL soffice.bin gs pdftops acroreadenscript convert anytopnm pnmtops pnmfile pnmflip"};
    EXPECT_EQ(CPrint::defaultCancelCommands(), expected);
}

}  // namespace
