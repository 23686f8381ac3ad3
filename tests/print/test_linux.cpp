// Running shell commands: both streams, the thrown texts, long lines and the
// package-version query, against the real /bin/bash and dpkg-query.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ChildProcess.h"
#include "System/linux.h"

namespace {

// Runs the command and returns the std::string that Bash::exec throws; when nothing is thrown it
// returns a marker text, so a missing throw shows up as a mismatched string instead of a missing
// value.
std::string thrownBy(const std::string& command) {
    try {
        Bash::exec(command);
    } catch (const std::string& text) {
        return text;
    }
    return "(nothing thrown)";
}

TEST(BashExec, ReturnsStandardOutputOrThrowsStandardError) {
    struct Case {
        const char* name;
        const char* command;
        bool throws;
        std::string text;
    };
    // The cases expect that an exit status on its own never makes exec throw, while any text on
    // standard error does, and that text replaces whatever standard output held.
    const Case cases[] = {
        {"plain output", "echo hello", false, "hello\n"},
        {"nothing written", "true", false, ""},
        {"failing status alone is no failure", "echo done; exit 7", false, "done\n"},
        {"error text", "echo oops 1>&2", true, "oops\n"},
        {"both streams: the error wins", "echo out; echo err1 >&2; echo err2 >&2", true, "err1\nerr2\n"},
        {"unknown command: bash's complaint", "/nonexistent/z7cmd", true,
         "/bin/bash: line 1: /nonexistent/z7cmd: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        // Labels any failure inside this iteration with the case name.
        SCOPED_TRACE(c.name);
        if (c.throws)
            EXPECT_EQ(thrownBy(c.command), c.text);
        else
            EXPECT_EQ(Bash::exec(c.command), c.text);
    }
}

TEST(BashExec, LongLinesAndLargeStreamsArriveWhole) {
    // The two marked characters straddle the 1023/1024 boundary, so a line read in pieces and
    // joined at the wrong place would move 'b' or 'c' and fail the comparison.
    std::string longLine(5000, 'a');
    longLine[1022] = 'b';
    longLine[1023] = 'c';
    EXPECT_EQ(Bash::exec("printf '%s\\n' " + longLine), longLine + "\n");
    // A megabyte on standard error with nothing on standard output must not
    // stall the child.
    std::string big = thrownBy("head -c 1048576 /dev/zero | tr '\\0' e >&2; echo tail >&2");
    // One megabyte of 'e' followed by "tail\n", which is 5 more bytes: 1048576 + 5.
    EXPECT_EQ(big.size(), 1048576u + 5);
    // tr emits no newline, so the expected output is exactly the megabyte of 'o'; the second head
    // writes only to /dev/null and adds nothing.
    std::string out = Bash::exec("head -c 1048576 /dev/zero | tr '\\0' o; head -c 100 /dev/zero >/dev/null");
    EXPECT_EQ(out, std::string(1048576, 'o'));
}

TEST(BashExec, LeavesNoDefunctChild) {
    // Runs in a forked child, so waitpid(-1) sees only the children that these exec calls started
    // and none of the test runner's.
    z7test::ChildResult r = z7test::runInChild([] {
        Bash::exec("echo a");
        thrownBy("echo b >&2");
        // Every child was collected: nothing is left to wait for.
        return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? 0 : 1;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
}

// Expects each read to return at most 1023 characters: the 1500-character line arrives as 1023
// 'x', then the remaining 1500 - 1023 = 477 'x' with its newline.
TEST(PipeRead, LinesOfAtMost1023CharactersAndEndOfStream) {
    Pipe p;
    std::string line(1500, 'x');
    pid_t pid = fork();
    if (pid == 0) {
        // In the child: output written to descriptor 1 after capture is what the parent reads
        // through p.
        p.capture(Pipe::STDOUT);
        std::string text = line + "\nshort\n";
        ssize_t ignored = write(1, text.data(), text.size());
        (void)ignored;
        // _exit leaves the forked copy without running the test framework's exit handlers a second
        // time.
        _exit(0);
    }
    // The parent drops its own output side, so end of stream can only come once the child has
    // exited.
    p.close_output();
    EXPECT_EQ(p.read(), std::string(1023, 'x'));
    EXPECT_FALSE(p.eof());
    EXPECT_EQ(p.read(), std::string(477, 'x') + "\n");
    EXPECT_EQ(p.read(), "short\n");
    EXPECT_EQ(p.read(), "");
    EXPECT_TRUE(p.eof());
    // Reaps the child so that it does not stay defunct.
    waitpid(pid, nullptr, 0);
}

// The version as dpkg's own database records it.
std::string versionInStatusFile(const std::string& package) {
    // Reads the stanzas in dpkg's status file; an unreadable file yields an empty result.
    std::ifstream status("/var/lib/dpkg/status");
    bool inPackage = false;
    for (std::string line; std::getline(status, line);) {
        // rfind with position 0 is a starts-with test; each Package line switches inPackage on
        // only for an exact name match and off for every other package.
        if (line.rfind("Package: ", 0) == 0) inPackage = line == "Package: " + package;
        // 9 is the length of "Version: ".
        if (inPackage && line.rfind("Version: ", 0) == 0) return line.substr(9);
    }
    return "";
}

TEST(DpkgQueryVersion, InstalledAndMissingPackages) {
    EXPECT_EQ(DpkgQuery::version("bash"), versionInStatusFile("bash"));
    std::string complaint;
    try {
        DpkgQuery::version("z7-no-such-package");
    } catch (const std::string& text) {
        complaint = text;
    }
    EXPECT_NE(complaint.find("z7-no-such-package"), std::string::npos) << complaint;
}

// The fake dpkg-query prints each argument in brackets, so the recorded text is the exact argument
// vector; a literal ${Version} shows that no shell expanded it.
TEST(DpkgQueryVersion, RunsTheFixedCommandLine) {
    std::string dir = z7test::makeTempDir("z7dpkg");
    std::string fake = dir + "/dpkg-query";
    z7test::writeFile(fake, "#!/bin/bash\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    chmod(fake.c_str(), 0755);
    z7test::writeFile(dir + "/out", "");
    z7test::ChildResult r = z7test::runInChild([&] {
        // Our own dpkg-query, seen at the fixed path in this child only.
        if (!z7test::enterPrivateMountNamespace()) return 2;
        // The bind mount lays the fake over the fixed path, but only inside this child's private
        // namespace.
        if (mount(fake.c_str(), "/usr/bin/dpkg-query", nullptr, MS_BIND, nullptr) != 0) return 3;
        z7test::writeFile(dir + "/out", DpkgQuery::version("z7"));
        return 0;
    });
    // Status 2 or 3 means the machine refused the namespace or the mount, so the test is skipped
    // rather than failed.
    if (r.exited && (r.status == 2 || r.status == 3)) GTEST_SKIP() << "no private mounts here";
    EXPECT_EQ(z7test::readFile(dir + "/out"), "[--showformat][${Version}][--show][z7]");
    z7test::removeTree(dir);
}

}  // namespace
