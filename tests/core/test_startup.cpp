// Start-up, reports and the system log, watched on a real syslog socket.

#include <gtest/gtest.h>
#include <syslog.h>

#include "Core/Exception.h"
#include "SyslogCapture.h"

using z7test::SyslogCapture;
using z7test::SyslogRecord;

namespace {

// Z7_STARTUP_PROBE gives the path of the probe program these tests run.
const char* kProbe = Z7_STARTUP_PROBE;

std::vector<std::string> texts(const std::vector<SyslogRecord>& records) {
    std::vector<std::string> t;
    for (const SyslogRecord& r : records) t.push_back(r.text);
    return t;
}

// Declares SampleException, whose standard message is "sample".
Z7_DECLARE_EXCEPTION(SampleException, "sample");

}  // namespace

TEST(ExceptionTest, SourceIsFileAndLine) {
    // The first two arguments become the source as "file(line)", the third becomes the message.
    SampleException e("a", 97, "GetChange");
    EXPECT_EQ(e.source, "a(97)");
    EXPECT_EQ(e.message, "GetChange");
    EXPECT_EQ(e.GetStdMsg(), "sample");
}

TEST(StartupTest, NormalRunLogsStartAndStopAsZ7User) {
    SyslogCapture capture;
    std::string out;
    ASSERT_EQ(z7test::runWithSyslog(capture, kProbe, {"normal"}, out), 0);
    std::vector<SyslogRecord> records = capture.drain();
    ASSERT_EQ(texts(records), (std::vector<std::string>{"Z7 started.", "Z7 stopped."}));
    for (const SyslogRecord& r : records) {
        EXPECT_EQ(r.ident, "Z7");
        // Syslog facility constants are shifted left by three bits, so LOG_USER >> 3 is the bare
        // facility number a record carries.
        EXPECT_EQ(r.facility, LOG_USER >> 3);
        EXPECT_EQ(r.severity, LOG_INFO);
    }
}

TEST(StartupTest, EscapedLinkFailureIsReportedInThreeLinesWithStatus255) {
    SyslogCapture capture;
    std::string out;
    EXPECT_EQ(z7test::runWithSyslog(capture, kProbe, {"report"}, out), 255);
    // The report goes to standard output as three lines, the last with an empty message.
    EXPECT_EQ(out,
              "! Unhandled exception: ERR_NOT_READY\n"
              "> source: a(97)\n"
              "> mesage:\n");
    // Even a start-up that failed still ends with the stop record.
    EXPECT_EQ(texts(capture.drain()).back(), "Z7 stopped.");
}

TEST(StartupTest, ExceptionInCallbackEndsWith255AndStopRecord) {
    SyslogCapture capture;
    std::string out;
    EXPECT_EQ(z7test::runWithSyslog(capture, kProbe, {"signal"}, out), 255);
    EXPECT_EQ(out, "! Unhandled exception in signal\n");
    EXPECT_EQ(texts(capture.drain()).back(), "Z7 stopped.");
}

TEST(StartupTest, EachLevelHasItsPriorityAndTextIsNeverAFormat) {
    SyslogCapture capture;
    std::string out;
    ASSERT_EQ(z7test::runWithSyslog(capture, kProbe, {"log"}, out), 0);
    std::vector<SyslogRecord> records = capture.drain();
    // Six records: the start record, one per level, then the stop record, which is why the level
    // records are read at i + 1.
    ASSERT_EQ(records.size(), 6u);
    struct Expected { const char* text; int severity; };
    const Expected expected[] = {
        {"info %s %n", LOG_INFO}, {"debug", LOG_DEBUG}, {"warning", LOG_WARNING}, {"error", LOG_ERR}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].text);
        // The text holding "%s %n" must arrive unchanged, so it was never used as a format.
        EXPECT_EQ(records[i + 1].text, expected[i].text);
        EXPECT_EQ(records[i + 1].severity, expected[i].severity);
    }
}
