// A tiny program shaped like the kiosk's start-up, for tests that watch what
// really reaches the system log and standard output.
//   startup_probe normal   -> returns 0
//   startup_probe report   -> a link failure escapes start-up: report, 255
//   startup_probe signal   -> an exception escapes a main-loop callback
//   startup_probe log      -> one record at each level, texts with '%'

#include <glibmm.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Core/Report.h"
#include "Core/sLog.h"

namespace {

// Stands in for the board link's exception: code -5 names itself.
class ProbeLinkException : public CException {
public:
    using CException::CException;
    std::string GetStdMsg() override { return "ERR_NOT_READY"; }
};

int failingStartup() {
    try {
        throw ProbeLinkException("a", 97, "");
    } catch (ProbeLinkException e) {
        return reportUnhandled(e);
    }
}

int throwingCallback() {
    Glib::add_exception_handler(sigc::ptr_fun(&signal_exception_handler));
    Glib::RefPtr<Glib::MainLoop> loop = Glib::MainLoop::create();
    Glib::signal_idle().connect([]() -> bool { throw std::runtime_error("from a button"); });
    loop->run();
    return 0;  // not reached: the handler exits
}

int logEachLevel() {
    slog.Info("info %s %n");
    slog.Dbg("debug");
    slog.Warn("warning");
    slog.Err("error");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setlinebuf(stdout);
    const char* mode = argc > 1 ? argv[1] : "normal";
    if (std::strcmp(mode, "report") == 0) return failingStartup();
    if (std::strcmp(mode, "signal") == 0) return throwingCallback();
    if (std::strcmp(mode, "log") == 0) return logEachLevel();
    return 0;
}
