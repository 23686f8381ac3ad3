// z7-boardsim: the controller board's counterpart as a program.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Simulator.h"

namespace {

// Printed to standard output for --help or -h, after which the program exits 0 without starting
// anything.
const char* const kHelp = R"(usage: z7-boardsim --link PATH --state FILE --control SOCKET [options]

Plays the kiosk's controller board on a pseudo-terminal: PATH becomes a
symbolic link to its slave device, which the kiosk opens as its board
(for example /dev/z7pcb-usb).  The copier, the coin changer, the bill
validator and the nineteen counters answer as the board does; the counters
are kept in FILE across runs.  Every request and answer is logged to
standard output.  Runs until SIGTERM or SIGINT, then removes PATH.

options:
  --link PATH          symbolic link to create for the board device
  --state FILE         the counters file (created with zeros if missing)
  --control SOCKET     Unix socket of the control channel
  --init-delay MS      copier start-up time (default 3000)
  --page-ms MS         copy time per copy and side (default 1500)
  --coin-ms MS         pay-out time per coin (default 200)
  --tubes V:N,...      change stock at start (default 100:20,500:10)
  --version TEXT       the board's version text (default "Z7-BOARDSIM 1.0")
  --help               this text

control commands (one per line; each answer line begins "ok" or "error";
send them with: z7-boardctl SOCKET COMMAND...):
  coin V               offer a coin of V kopecks (50, 100, 500, 1000); taken
                       only while the devices are unlocked and the changer
                       works, else refused and counted as refused.  100 and
                       500 go to their tube (change stock) unless it holds
                       50 coins, 50 and 1000 to the cash box
  bill V               offer a note of V kopecks (1000 ... 500000); taken only
                       while unlocked and the validator works and is not full
  tubes V:N,...        set the change stock, e.g. tubes 100:20,500:10
  coin-state N         coin changer state (0 works, other values do not)
  bill-state N         bill validator state (0 works)
  bill-full 0|1        the bill validator's full flag
  copier-state N       force copy and print state N until copier-state 0
  copy-fault N         the next copy job ends in state N (kept as the forced
                       state until copier-state 0) instead of 0
  copier-init-done     end the copier's start-up now
  print-begin          the printer reports a page printing (print state 18)
  print-end            the printer is idle again (print state 0)
  link drop N          leave the next N requests unanswered
  link corrupt N       flip one bit in each of the next N answers
  link delay MS        delay every answer by MS milliseconds
  link garbage N       send N random bytes (and an end mark) before the next answer
  link stall           answer nothing from now on
  link ok              clear every link fault
  counters             the nineteen counter values in id order
  ledger               money accepted, refused and paid out, tubes and stock
  state                lock, copy and print state, tray, start-up, device states
)";

// Written by the signal handler and read by Simulator::Run, which takes it by reference; volatile
// keeps each read of the flag from being optimised away.
volatile int stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

// Accepts plain decimal text only: "1500" gives 1500, while "15ms" fails because end stops at 'm',
// and "" fails on the first test. A leading '-' is refused because strtoul would otherwise wrap
// "-1" to a huge value. Values above 86400000 also fail, and out is left unchanged on any failure.
bool parseMs(const char* text, unsigned& out) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*text == 0 || *end != 0 || v > 86400000ul || text[0] == '-') return false;
    out = static_cast<unsigned>(v);
    return true;
}

// Returns 2 so callers can return it straight from main: 2 marks a command-line error and 1 a
// failed start.
int usage(const char* problem) {
    std::fprintf(stderr, "z7-boardsim: %s\n(see z7-boardsim --help)\n", problem);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each logged request and answer reach a pipe or file as soon as its line
    // ends, not when a full block has built up.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    SimulatorOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        // Every option except --help takes the next argument as its value. A trailing "--foo" is
        // reported as a missing value rather than as unknown, and "--link --help" makes "--help"
        // the link path.
        if (i + 1 >= argc) return usage(("missing value for " + opt).c_str());
        const char* value = argv[++i];
        bool ok = true;
        if (opt == "--link") options.linkPath = value;
        else if (opt == "--state") options.statePath = value;
        else if (opt == "--control") options.controlPath = value;
        else if (opt == "--version") options.version = value;
        else if (opt == "--tubes") options.tubes = value;
        else if (opt == "--init-delay") ok = parseMs(value, options.timing.initDelayMs);
        else if (opt == "--page-ms") ok = parseMs(value, options.timing.pageMs);
        else if (opt == "--coin-ms") ok = parseMs(value, options.timing.coinMs);
        else return usage(("unknown option " + opt).c_str());
        // Only the three millisecond options can set ok to false; the string options take any
        // text.
        if (!ok) return usage(("bad milliseconds for " + opt + ": " + value).c_str());
    }
    // No defaults exist for these three paths, so the simulator never starts without them.
    if (options.linkPath.empty() || options.statePath.empty() || options.controlPath.empty())
        return usage("--link, --state and --control are required");

    // sa_flags stays zero, so SA_RESTART is not set and a system call interrupted by SIGTERM or
    // SIGINT fails with EINTR instead of being restarted.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // With SIGPIPE ignored, writing to a control client or a link end that has gone away returns
    // an error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    Simulator sim(options);
    std::string error;
    if (!sim.Start(error)) {
        std::fprintf(stderr, "z7-boardsim: %s\n", error.c_str());
        return 1;
    }
    // This line appears only after Start has succeeded, so a script that waits for it knows the
    // link and the control socket are in place.
    std::printf("z7-boardsim ready\n");
    // Returns once stopRequested is set; normal shutdown exits with status 0.
    sim.Run(stopRequested);
    return 0;
}
