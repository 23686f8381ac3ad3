// The settings file, with the real libconfig++ and a real syslog socket.
// Each load runs in a forked child inside a private mount namespace, so a
// case can give it a read-only or full file system and watch its records.

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <cctype>
#include <sstream>

#include "ChildProcess.h"
#include "Config/Config.h"
#include "SyslogCapture.h"

using namespace z7test;

namespace {

// Every setting in the order a newly created file lists them; keysFrom(n) takes the tail from
// index n, so keysFrom(3) starts at DuplexCopyPrice.
const char* const kAllKeys[] = {"Password",        "SupportString",    "SingleCopyPrice", "DuplexCopyPrice",
                                "SinglePrintPrice", "DuplexPrintPrice", "ResetTimeout",    "ResetCredit",
                                "PaperLimit",       "SelectFilePath",   "XeroxUseLot2"};
// The default support text holds a newline, so dumps carry it escaped.
const char kSupportDefault[] = "Телефон технической поддержки не указан\n(задается в сервисном меню)";

// What a child saw: the settings in memory and what it logged.
struct LoadResult {
    // The child's exit status, or -1 when it did not exit normally.
    int status = -1;
    // The settings the child dumped, by key, as text.
    std::map<std::string, std::string> values;
    std::vector<std::string> log;  // start/stop records left out
    std::string note;              // free text the case's action wrote
};

// The file system the child's working directory sits on.
enum class Disk { Normal, ReadOnly, Tiny };

// Every `from` in s replaced by `to`.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    // The next search starts after the inserted text, so a `to` that contains `from` is not
    // replaced again: replacing "\n" with "\\n" in "a\n\nb" finds the second newline just after
    // the first "\\n".
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Keeps a multi-line value on one line of the dump file, which the parent reads line by line.
std::string escapeNewlines(const std::string& s) { return replaceAll(s, "\n", "\\n"); }

// Reads every setting back through its getter, numbers as decimal text.
std::map<std::string, std::string> dumpValues(CConfig& c) {
    return {{"Password", c.Password.Get()},
            {"SupportString", escapeNewlines(c.SupportString.Get())},
            {"SingleCopyPrice", std::to_string(c.SingleCopyPrice.Get())},
            {"DuplexCopyPrice", std::to_string(c.DuplexCopyPrice.Get())},
            {"SinglePrintPrice", std::to_string(c.SinglePrintPrice.Get())},
            {"DuplexPrintPrice", std::to_string(c.DuplexPrintPrice.Get())},
            {"ResetTimeout", std::to_string(c.ResetTimeout.Get())},
            {"ResetCredit", std::to_string(c.ResetCredit.Get())},
            {"PaperLimit", std::to_string(c.PaperLimit.Get())},
            {"SelectFilePath", c.SelectFilePath.Get()},
            {"XeroxUseLot2", std::to_string(c.XeroxUseLot2.Get())}};
}

// Each test gets two fresh temporary directories: dir_ is the child's working directory and holds
// z7.config, results_ receives the child's dumps; kept apart, a tmpfs mounted over dir_ cannot
// hide those dumps from the parent.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir("z7config");
        results_ = makeTempDir("z7results");
    }
    void TearDown() override {
        removeTree(dir_);
        removeTree(results_);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Loads CConfig in a child working in dir_, then runs action on it; the
    // action's return text lands in LoadResult::note.
    LoadResult load(Disk disk = Disk::Normal,
                    const std::function<std::string(CConfig&)>& action = nullptr,
                    const std::function<void()>& prepareDisk = nullptr) {
        // Made before the fork, so the child can route /dev/log to it and the parent can drain
        // what the child logged.
        SyslogCapture capture;
        const std::string valuesFile = results_ + "/values";
        const std::string noteFile = results_ + "/note";
        ChildResult child = runInChild([&]() -> int {
            // A child that cannot isolate itself or route the log exits 2, so the case fails on
            // status instead of writing to the real system log.
            if (!enterPrivateMountNamespace() || !capture.routeDevLogHere()) return 2;
            closelog();  // reconnect to the routed /dev/log
            // Logs under the ident "Z7" with the user facility.
            openlog("Z7", LOG_CONS, LOG_USER);
            // Both mounts cover dir_ with an empty file system, so the config starts without a
            // file; ReadOnly accepts no writes at all, Tiny holds only 8k.
            if (disk == Disk::ReadOnly && !mountTmpfs(dir_, "size=64k", true)) return 3;
            if (disk == Disk::Tiny && !mountTmpfs(dir_, "size=8k", false)) return 3;
            // The config is looked for in the working directory, which is why the actions below
            // read "z7.config" by a relative path.
            if (chdir(dir_.c_str()) != 0) return 4;
            // Constructing CConfig reads the file, creating or repairing it as the cases show,
            // before any action runs.
            CConfig config;
            // Runs after the load, so a disk filled here already holds the new config file.
            if (prepareDisk) prepareDisk();
            std::string note = action ? action(config) : "";
            // Dumped after the action, so the values show any Set it made.
            std::ofstream values(valuesFile);
            for (const auto& kv : dumpValues(config)) values << kv.first << "=" << kv.second << "\n";
            writeFile(noteFile, note);
            return 0;
        });
        LoadResult r;
        r.status = child.exited ? child.status : -1;
        std::ifstream values(valuesFile);
        for (std::string line; std::getline(values, line);) {
            size_t eq = line.find('=');
            // Splits at the first '=', so a value that itself contains '=' stays whole.
            r.values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        // Start and stop records are dropped, so cases compare only the config's own messages.
        for (const SyslogRecord& rec : capture.drain(200))
            if (rec.text != "Z7 started." && rec.text != "Z7 stopped.") r.log.push_back(rec.text);
        r.note = readFile(noteFile);
        return r;
    }

    // The keys of the file in the order they stand.
    std::vector<std::string> keysInFile() const {
        std::vector<std::string> keys;
        std::istringstream in(readFile(path("z7.config")));
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find(" =");
            if (eq != std::string::npos && eq > 0 && std::isalpha(static_cast<unsigned char>(line[0])))
                keys.push_back(line.substr(0, eq));
        }
        return keys;
    }

    std::string dir_;
    std::string results_;
};

std::vector<std::string> keysFrom(size_t first) {
    return std::vector<std::string>(std::begin(kAllKeys) + first, std::end(kAllKeys));
}

}  // namespace

TEST_F(ConfigTest, NoFileCreatesAllElevenDefaultsInOrder) {
    // With no file the load logs exactly two records, writes all eleven keys in kAllKeys order and
    // holds every default.
    LoadResult r = load();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.log, (std::vector<std::string>{"No config file present!", "Create config file."}));
    EXPECT_EQ(keysInFile(), keysFrom(0));
    const std::map<std::string, std::string> defaults = {
        {"Password", "k"},          {"SupportString", escapeNewlines(kSupportDefault)},
        {"SingleCopyPrice", "100"}, {"DuplexCopyPrice", "200"},
        {"SinglePrintPrice", "200"}, {"DuplexPrintPrice", "300"},
        {"ResetTimeout", "60"},     {"ResetCredit", "0"},
        {"PaperLimit", "50"},       {"SelectFilePath", "/z7mnt"},
        {"XeroxUseLot2", "0"}};
    EXPECT_EQ(r.values, defaults);
    // The password letter must be one the keyboard's password keys type.
    EXPECT_NE(std::string("kopirn").find(r.values["Password"]), std::string::npos);
}

// A file with one key keeps it first and keeps its value, the load logs nothing, and the ten
// missing keys are added after it.
TEST_F(ConfigTest, FileWithOnlyPaperLimitKeepsItAndGainsTheOtherTen) {
    writeFile(path("z7.config"), "PaperLimit = 20;\n");
    LoadResult r = load();
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(r.values["PaperLimit"], "20");
    EXPECT_EQ(r.values["SingleCopyPrice"], "100");
    std::vector<std::string> keys = keysInFile();
    EXPECT_EQ(keys.size(), 11u);
    EXPECT_EQ(keys.front(), "PaperLimit");
}

// A string where a price belongs stops the read at that key; the original is kept whole in
// z7.config.bad with one record, and the rewritten file lacks the three keys up to and including
// the bad one.
TEST_F(ConfigTest, StringPriceEmptiesFileAtThatKeyAndKeepsTheOriginalAside) {
    const std::string original =
        "Password = \"o\";\nSupportString = \"8-800\";\nSingleCopyPrice = \"abc\";\nDuplexCopyPrice = 250;\n";
    writeFile(path("z7.config"), original);
    LoadResult r = load();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "Bad config file!"), 1);
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "Bad config file kept as z7.config.bad"), r.log.end());
    EXPECT_EQ(r.values["Password"], "o");            // read before the bad key
    EXPECT_EQ(r.values["SupportString"], "8-800");
    EXPECT_EQ(r.values["SingleCopyPrice"], "100");   // default in memory
    EXPECT_EQ(r.values["DuplexCopyPrice"], "200");   // file was emptied before it
    EXPECT_EQ(keysInFile(), keysFrom(3));
    EXPECT_EQ(readFile(path("z7.config.bad")), original);
}

TEST_F(ConfigTest, UnparsableFileIsKeptAsideAndRecreated) {
    const std::string garbage = "Password = \"unterminated;\n{{{";
    writeFile(path("z7.config"), garbage);
    // The broken file is copied aside byte for byte before a new one is written.
    LoadResult r = load();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.log.front(), "Bad config file!");
    EXPECT_EQ(readFile(path("z7.config.bad")), garbage);
    // The key that found the file broken keeps its default in memory only;
    // the next start writes it.
    EXPECT_EQ(keysInFile(), keysFrom(1));
}

// Set must reread the file before storing, so another program's change to PaperLimit survives
// storing SingleCopyPrice and SupportString.
TEST_F(ConfigTest, SetStoresAndKeepsOtherProgramsEdits) {
    LoadResult first = load(Disk::Normal, [this](CConfig& c) {
        // Another program edits the file after start; Set must not undo it.
        std::string text = readFile("z7.config");
        text = replaceAll(text, "PaperLimit = 50;", "PaperLimit = 77;");
        writeFile("z7.config", text);
        c.SingleCopyPrice.Set(150);
        c.SupportString.Set("Тел. 8-800-000\nкруглосуточно");
        return std::string();
    });
    ASSERT_EQ(first.status, 0);
    // A fresh child reads what the first one stored, including the two-line support text, which
    // the dump shows escaped.
    LoadResult second = load();
    EXPECT_EQ(second.values["SingleCopyPrice"], "150");
    EXPECT_EQ(second.values["SupportString"], "Тел. 8-800-000\\nкруглосуточно");
    EXPECT_EQ(second.values["PaperLimit"], "77");
    // No temporary file may be left after a successful store.
    EXPECT_FALSE(std::ifstream(path("z7.config.tmp")).good());
}

TEST_F(ConfigTest, SetOnReadOnlySettingThrowsAndChangesNothing) {
    // The first load creates the file, so the second has a fixed text to compare with.
    load();
    const std::string before = readFile(path("z7.config"));
    LoadResult r = load(Disk::Normal, [](CConfig& c) {
        try {
            c.SelectFilePath.Set("/media");
        } catch (CConfigReadOnlyParamException& e) {
            return e.GetStdMsg();
        }
        return std::string("no exception");
    });
    EXPECT_EQ(r.note, "Can't set ReadOnly Param!");
    EXPECT_EQ(r.values["SelectFilePath"], "/z7mnt");
    EXPECT_EQ(readFile(path("z7.config")), before);
}

// The action rewrites the file without PaperLimit, so storing it fails with an IO exception, yet
// the in-memory value has already become 10.
TEST_F(ConfigTest, SetOfKeyRemovedFromFileThrowsButKeepsValueInMemory) {
    LoadResult r = load(Disk::Normal, [](CConfig& c) {
        writeFile("z7.config", "Password = \"k\";\n");
        try {
            c.PaperLimit.Set(10);
        } catch (CConfigIOException& e) {
            return e.GetStdMsg();
        }
        return std::string("no exception");
    });
    EXPECT_EQ(r.note, "Config file IO exception!");
    EXPECT_EQ(r.values["PaperLimit"], "10");
}

TEST_F(ConfigTest, StoreThatCannotFinishLeavesTheOldFileWhole) {
    // The disk fills up while the new file is written: the store fails
    // before its rename, and the old file must stay exactly as it was.
    std::string before;
    // On the 8k disk, already filled, 6000 characters cannot be written.
    LoadResult r = load(
        Disk::Tiny,
        [&](CConfig& c) {
            before = readFile("z7.config");
            try {
                c.SupportString.Set(std::string(6000, 'x'));
            } catch (CConfigIOException&) {
                return "threw|" + std::string(readFile("z7.config") == before ? "same" : "changed") + "|" +
                       (std::ifstream("z7.config.tmp").good() ? "tmp left" : "no tmp");
            }
            return std::string("no exception");
        },
        [] {
            // Fill the rest of the disk.
            std::ofstream filler("filler");
            std::string block(1024, 'f');
            // Writes up to 64 blocks of 1 KiB and stops at the first failed write, which an 8k
            // file system reaches long before 64.
            for (int i = 0; i < 64 && filler; ++i) filler << block << std::flush;
        });
    ASSERT_EQ(r.status, 0);
    // The note carries three facts: Set threw, the old file is unchanged, and no temporary file
    // was left.
    EXPECT_EQ(r.note, "threw|same|no tmp");
}

// On a read-only directory the load keeps every default and logs the missing file plus one
// creation error carrying the system's error text, and a later Set throws an IO exception.
TEST_F(ConfigTest, ReadOnlyDirectoryKeepsDefaultsWithOneErrorAndSetThrows) {
    LoadResult r = load(Disk::ReadOnly, [](CConfig& c) {
        try {
            c.SingleCopyPrice.Set(120);
        } catch (CConfigIOException& e) {
            return e.GetStdMsg();
        }
        return std::string("no exception");
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.note, "Config file IO exception!");
    EXPECT_EQ(r.values["PaperLimit"], "50");
    EXPECT_EQ(r.values["Password"], "k");
    ASSERT_EQ(r.log.size(), 2u);
    EXPECT_EQ(r.log[0], "No config file present!");
    EXPECT_NE(r.log[1].find("can't be created"), std::string::npos) << r.log[1];
    EXPECT_NE(r.log[1].find("Read-only file system"), std::string::npos) << r.log[1];
}
