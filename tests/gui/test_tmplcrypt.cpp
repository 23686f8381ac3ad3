// z7-tmplcrypt as the build and an operator use it: real files in, the
// template or the text on standard output, a message and a failing exit
// status on a bad file.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"
#include "GUI/tea.h"

using namespace z7test;

namespace {

struct ToolRun {
    // Stays -1 when the tool did not exit normally, for example when a signal ended it.
    int status = -1;
    std::string out;
    std::string err;
};

class Tmplcrypt : public ::testing::Test {
protected:
    void SetUp() override { dir = makeTempDir("z7tmplcrypt"); }
    void TearDown() override { removeTree(dir); }

    ToolRun run(const std::vector<std::string>& args) {
        const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
        pid_t pid = ::fork();
        // In the child, standard output and error go to files in the temporary directory, so the
        // parent can read each in full after the tool ends.
        if (pid == 0) {
            int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            // The tool path doubles as argv[0]; the casts only satisfy execv's parameter type.
            std::vector<char*> argv{const_cast<char*>(Z7_TMPLCRYPT)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            // argv ends in null as execv requires; if execv returns, the child leaves with 127
            // instead of running the parent's test code.
            argv.push_back(nullptr);
            ::execv(Z7_TMPLCRYPT, argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Both files are read only after waitpid, so they hold all the tool wrote.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outPath), readFile(errPath)};
    }

    std::string put(const std::string& name, const std::string& bytes) {
        std::string path = dir + "/" + name;
        writeFile(path, bytes);
        return path;
    }

    std::string dir;
};

// The label holds non-ASCII text, so multi-byte UTF-8 has to survive both directions.
const char kXml[] =
    "<?xml version=\"1.0\"?>\n<interface><object class=\"GtkLabel\" id=\"l\">"
    "<property name=\"label\">Пожалуйста, подождите...</property></object></interface>\n";

TEST_F(Tmplcrypt, EncryptMakesATemplateTheProgramReads) {
    ToolRun r = run({"encrypt", put("a.ui", kXml)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size() % kTeaBlockSize, 0u);
    // sizeof counts the terminating zero, hence the minus one; the text length is then rounded up
    // to whole 8-byte blocks.
    EXPECT_EQ(r.out.size(), (sizeof kXml - 1 + 7) / 8 * 8);
    // A plain copy would contain the element name; enciphered output must not.
    EXPECT_EQ(r.out.find("interface"), std::string::npos) << "the text went out in plain";

    std::string gte = put("a.gte", r.out);
    std::unique_ptr<char[]> text;
    int length = 0;
    // The comparison is exact, so decrypt_file has to report the text's own length and not the
    // padded one.
    decrypt_file(gte, &text, &length);
    EXPECT_EQ(std::string(text.get(), std::size_t(length)), kXml);

    ToolRun back = run({"decrypt", gte});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, kXml);
}

TEST_F(Tmplcrypt, BadFilesFailWithAMessage) {
    // The zero-byte case passes its length to std::string so the zero stays inside the text
    // instead of ending it after three characters.
    struct Case {
        const char* why;
        std::vector<std::string> args;
        const char* expectInMessage;
    } cases[] = {
        {"no arguments", {}, "usage"},
        {"unknown command", {"scramble", put("b.ui", kXml)}, "usage"},
        {"missing file to encrypt", {"encrypt", dir + "/none.ui"}, "none.ui"},
        {"empty text", {"encrypt", put("empty.ui", "")}, "empty.ui"},
        {"text with a zero byte would come back cut", {"encrypt", put("zero.ui", std::string("<a>\0</a>", 8))},
         "zero.ui"},
        {"missing template", {"decrypt", dir + "/none.gte"}, "none.gte"},
        {"template of 13 bytes", {"decrypt", put("odd.gte", std::string(13, 'x'))}, "not a multiple of 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ToolRun r = run(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.expectInMessage), std::string::npos) << r.err;
        // A failing run must print nothing on standard output, so nothing partial can be taken for
        // a template or text.
        EXPECT_TRUE(r.out.empty());
    }
}

}  // namespace
