#include "Core/sLog.h"

#include <syslog.h>

namespace {
const char kStarted[] = "Z7 started.";
const char kStopped[] = "Z7 stopped.";
}

// Constructed before anything else of the program that might log, so that
// "Z7 started." is the first record of every run.
CSLog slog __attribute__((init_priority(101)))("Z7");

CSLog::CSLog(const char* ident) {
    openlog(ident, LOG_CONS, LOG_USER);
    Info(kStarted);
}

CSLog::~CSLog() {
    Info(kStopped);
    closelog();
}

void CSLog::Info(const char* text) { syslog(LOG_INFO, "%s", text); }
void CSLog::Dbg(const char* text) { syslog(LOG_DEBUG, "%s", text); }
void CSLog::Warn(const char* text) { syslog(LOG_WARNING, "%s", text); }
void CSLog::Err(const char* text) { syslog(LOG_ERR, "%s", text); }
