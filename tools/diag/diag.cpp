// z7-diag: the service technician's look at the controller board: its
// version, the nineteen counters, the copier's and the payment devices'
// states and the change stock.  Exit status 1 when the board cannot be
// reached or does not answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "ScratchDir.h"
#include "Core/Algoritm.h"
#include "Core/locale.h"
#include "Counters/CountersHard.h"
#include "Mdb/MdbHard.h"
#include "Packet/Packet.h"
#include "UsbProtocol/UsbProtocol.h"
#include "Xerox/Xerox.h"

namespace {

// Printed to standard output for --help; usage() also appends it to stderr after each argument
// error.
const char* const kUsage =
    "usage: z7-diag --device PATH [--count N] [report|version|counters|states|service]\n"
    "  report     (default) board version, the nineteen counters, copier and\n"
    "             payment device states, paper tray and change stock\n"
    "  version    the board's version text; with --count N the exchange is\n"
    "             repeated N times and the median exchange time is printed\n"
    "  counters   the nineteen counters with their meanings\n"
    "  states     the copier's start-up, copy and print states and tray, the\n"
    "             coin and bill states and the change stock\n"
    "  service    the nineteen values as the service menu shows them, in its\n"
    "             order, read through the kiosk's own controller\n";

// What each board counter holds, in id order.
const char* const kCounterMeanings[COUNTER_COUNT] = {
    "net money taken, all time (kopecks)",
    "net money taken since collection (kopecks)",
    "bank-note money since collection (kopecks)",
    "bank notes since collection",
    "coin money to the cash box since collection (kopecks)",
    "coins to the cash box since collection",
    "(not used)",
    "(not used)",
    "sheets of paper in the copier",
    "pages left on the toner",
    "pages left on the drum",
    "single-sided copies since collection",
    "double-sided copies since collection",
    "single-sided printed pages since collection",
    "double-sided printed sheets since collection",
    "single-sided copies, all time",
    "double-sided copies, all time",
    "single-sided printed pages, all time",
    "double-sided printed sheets, all time",
};

// The usage message spells out this bound as literal text, so changing one means changing the
// other.
const int kMaxCount = 100000;

// The switch names the single-valued states; values it does not list fall through to the jam and
// hardware-failure ranges, and anything outside both becomes "unknown".
std::string stateName(unsigned s) {
    switch (s) {
    case XEROX_READY: return "ready";
    case XEROX_NOT_CONNECTED: return "copier not connected";
    case XEROX_SOFT_ERR: return "copier software failure";
    case XEROX_COPYING: return "copying";
    case XEROX_PRINTING: return "printing";
    case XEROX_NO_PAPER: return "out of paper";
    case XEROX_NO_TONER: return "out of toner";
    case XEROX_NO_DRUM: return "drum at end of life";
    case XEROX_RX_TRAY_FULL: return "output tray full";
    case XEROX_DOOR_OPEN: return "door open";
    case XEROX_NO_CART: return "no cartridge";
    case XEROX_NON_ORIGINAL_CART: return "cartridge not genuine";
    case XEROX_INSTALL_CARTRIDGE: return "cartridge not installed";
    default: break;
    }
    if (s >= XEROX_PAPER_JAM_FIRST && s <= XEROX_PAPER_JAM_LAST) return "paper jam";
    if (s >= XEROX_HARD_ERR_FIRST && s <= XEROX_HARD_ERR_LAST) return "copier hardware failure";
    return "unknown";
}

// Zero alone counts as working; the raw number is kept in front so unlisted codes stay visible.
std::string deviceState(unsigned s) { return std::to_string(s) + (s == 0 ? " (works)" : " (not working)"); }

// Splits into whole units and a two-digit remainder: 12345 becomes "123.45" and 5 becomes "0.05".
std::string money(unsigned kopecks) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%02u", kopecks / 100, kopecks % 100);
    return text;
}

// One board-version exchange; throws what the exchange throws, or false
// when the answer is not a successful version packet.
bool exchangeVersion(CPacketMasterDispatcher& disp, std::string& version) {
    CBoardPacket request(0);
    CPacket* raw = nullptr;
    disp.Exchange(&request, &raw);
    // Owning raw here deletes whatever answer Exchange left on every return path; if raw stays
    // null, the dynamic_cast below yields null and the result is false.
    std::unique_ptr<CPacket> answer(raw);
    // An answer of any other packet type fails the cast and is treated like a missing answer.
    auto* board = dynamic_cast<CBoardPacket*>(answer.get());
    if (board == nullptr || board->result != 0) return false;
    version = board->version;
    return true;
}

// Each counter is read through its own CCounterHard, and a failure on one prints "unreadable" with
// the error text while the loop continues with the rest.
void printCounters(CPacketMasterDispatcher& disp) {
    std::printf("counters:\n");
    for (int id = 0; id < COUNTER_COUNT; ++id) {
        CCounterHard counter(static_cast<CounterDesc>(id), false, false, 0, disp);
        std::string value;
        try {
            counter.read();
            value = std::to_string(counter.Get());
        } catch (CException& e) {
            value = "unreadable (" + e.GetStdMsg() + ")";
        }
        // The id is right-aligned in two columns and the value left-aligned in twelve, so the
        // meanings line up.
        std::printf("  %2d  %-12s %s\n", id, value.c_str(), kCounterMeanings[id]);
    }
}

// Wraps one reading so a CException becomes an "unreadable (...)" line, with e.message added after
// a colon when it is non-empty. One failed query therefore does not stop the lines after it.
template <class F>
std::string attempt(F f) {
    try {
        return f();
    } catch (CException& e) {
        return "unreadable (" + e.GetStdMsg() + (e.message.empty() ? "" : ": " + e.message) + ")";
    }
}

// CXerox and CMdbHard share the one dispatcher. Each line is a separate query inside attempt, so a
// failure affects only that line.
void printStates(CPacketMasterDispatcher& disp) {
    CXerox xerox(disp);
    CMdbHard mdb(disp);
    std::printf("copier:\n");
    std::printf("  start-up     %s\n",
                attempt([&] { return std::string(xerox.IsInitDone() ? "done" : "in progress"); }).c_str());
    std::printf("  copy state   %s\n", attempt([&] {
                    XeroxState s;
                    xerox.GetCopyState(s);
                    return std::to_string(s) + " (" + stateName(s) + ")";
                }).c_str());
    std::printf("  print state  %s\n", attempt([&] {
                    XeroxState s;
                    xerox.GetPrintState(s);
                    return std::to_string(s) + " (" + stateName(s) + ")";
                }).c_str());
    std::printf("  paper tray   %s\n", attempt([&] {
                    unsigned t;
                    xerox.GetLotokNum(t);
                    return std::to_string(t);
                }).c_str());
    std::printf("payment devices:\n");
    std::printf("  coin changer %s\n", attempt([&] {
                    CoinStates s;
                    mdb.GetCoinState(s);
                    return deviceState(s);
                }).c_str());
    std::printf("  bill state   %s\n", attempt([&] {
                    BillStates s;
                    mdb.GetBillState(s);
                    return deviceState(s);
                }).c_str());
    std::printf("  change stock %s\n", attempt([&] {
                    unsigned sum, count;
                    mdb.GetChange(sum, count);
                    // The sum goes through money(), so 4000 prints as "40.00".
                    return money(sum) + " roubles in " + std::to_string(count) + " coins";
                }).c_str());
}

// Times each exchange on the steady clock. The first exception or unsuccessful answer ends the run
// with status 1 and reports how many exchanges succeeded before it. main guarantees count is at
// least 1, so ms is never empty when front and back are read. The version printed is the one from
// the last exchange.
int versionTimes(CPacketMasterDispatcher& disp, int count, const std::string& device) {
    std::vector<double> ms;
    std::string version;
    for (int i = 0; i < count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok;
        try {
            ok = exchangeVersion(disp, version);
        } catch (CException&) {
            ok = false;
        }
        auto t1 = std::chrono::steady_clock::now();
        if (!ok) {
            std::fprintf(stderr, "z7-diag: the board on %s stopped answering after %d exchanges\n",
                         device.c_str(), i);
            return 1;
        }
        // Only successful exchanges are recorded, because a failure returns before this point.
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // With an odd count the median is the middle value. With an even count it is the mean of the
    // two middle ones: 2, 3, 5, 9 gives (3+5)/2 = 4.
    double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    std::printf("board version: %s\n", version.c_str());
    std::printf("exchanges: %d, median %.3f ms, fastest %.3f ms, slowest %.3f ms\n", count, median,
                ms.front(), ms.back());
    return 0;
}

// The service menu's nineteen values: display order, how each is shown.
struct ServiceValue {
    const char* meaning;
    // A pointer to the CountersInfo field to show, applied to the fetched info in
    // printServiceView.
    unsigned CountersInfo::*value;
    // Chooses Locale::money over Locale::count for the shown text.
    bool money;
};
// Rows are numbered from 1 in this order. The order differs from the board's id order and includes
// the change-stock value and coin count, which have no board counter meaning of their own.
const ServiceValue kServiceView[] = {
    {"all-time net money", &CountersInfo::allMoney, true},
    {"net money since collection", &CountersInfo::moneySum, true},
    {"bank-note money since collection", &CountersInfo::billSum, true},
    {"bank notes since collection", &CountersInfo::billCount, false},
    {"cash-box coin money since collection", &CountersInfo::coinSum, true},
    {"cash-box coins since collection", &CountersInfo::coinCount, false},
    {"change stock value", &CountersInfo::changeSum, true},
    {"coins in the change tubes", &CountersInfo::changeCount, false},
    {"sheets of paper left", &CountersInfo::paperLeft, false},
    {"toner pages left", &CountersInfo::tonerLeft, false},
    {"drum pages left", &CountersInfo::drumLeft, false},
    {"single-sided copies, all time", &CountersInfo::allSingleCopy, false},
    {"double-sided copies, all time", &CountersInfo::allDuplexCopy, false},
    {"single-sided printed pages, all time", &CountersInfo::allSinglePrint, false},
    {"double-sided printed sheets, all time", &CountersInfo::allDuplexPrint, false},
    {"single-sided copies since collection", &CountersInfo::singleCopy, false},
    {"double-sided copies since collection", &CountersInfo::duplexCopy, false},
    {"single-sided printed pages since collection", &CountersInfo::singlePrint, false},
    {"double-sided printed sheets since collection", &CountersInfo::duplexPrint, false},
};

// Builds the kiosk's controller on this board and prints its counter view.
// The controller loads its settings from z7.config in the working
// directory; the view needs none of them, so it works in a private scratch
// directory rather than leave a settings file wherever the tool was run.
void printServiceView(CUsbProtocol& link, CPacketMasterDispatcher& disp) {
    // Declared first, so it is destroyed last, after the controller: any file the controller reads
    // or writes while alive lands in the scratch directory. If mkdtemp or chdir fails, the working
    // directory stays where it was.
    ScratchDir scratch;
    CMdbHard mdb(disp);
    // The controller gets link, dispatcher and mdb only by pointer; all three are declared before
    // it, so they outlive it.
    CAlgoritm::Wiring wiring;
    wiring.board = &link;
    wiring.dispatcher = &disp;
    wiring.mdb = &mdb;
    CAlgoritm controller(wiring);
    controller.updateChangeCounters();
    CountersInfo info = controller.getCounters();
    int position = 1;
    for (const ServiceValue& v : kServiceView) {
        // The pointer to member picks this row's field out of the single snapshot taken above.
        unsigned value = info.*v.value;
        std::string shown = v.money ? Locale::money(value) : Locale::count(value);
        std::printf("%2d  %-46s %s\n", position++, v.meaning, shown.c_str());
    }
}

// Status 2 marks an argument error; board problems return 1.
int usage(const char* problem) {
    std::fprintf(stderr, "z7-diag: %s\n%s", problem, kUsage);
    return 2;
}

}  // namespace

// When several mode words are given, the last one wins. A final "--device" or "--count" with no
// value falls through to "unknown argument".
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string device, mode = "report";
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--device" && i + 1 < argc) {
            device = argv[++i];
        } else if (a == "--count" && i + 1 < argc) {
            char* end = nullptr;
            long n = std::strtol(argv[++i], &end, 10);
            // Trailing text, an empty string (which parses as 0) and values outside 1..kMaxCount
            // are all rejected.
            if (*end != 0 || n < 1 || n > kMaxCount) return usage("--count wants 1 to 100000");
            count = static_cast<int>(n);
        } else if (a == "report" || a == "version" || a == "counters" || a == "states" || a == "service") {
            mode = a;
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }
    if (device.empty()) return usage("--device PATH is required");
    // A count above 0 can only come from --count, since parsing rejects anything below 1.
    if (count > 0 && mode != "version") return usage("--count goes with version");

    CUsbProtocol link(device);
    if (!link.IsBoardConnected()) {
        std::fprintf(stderr, "z7-diag: cannot open the board device %s\n", device.c_str());
        return 1;
    }
    CPacketMasterDispatcher disp(link);
    // Timing mode skips the single version check and the other reports.
    if (count > 0) return versionTimes(disp, count, device);

    std::string version;
    bool answered;
    // Every mode first needs one good version answer, so an unreachable board fails with status 1
    // before anything else is printed.
    try {
        answered = exchangeVersion(disp, version);
    } catch (CException&) {
        answered = false;
    }
    if (!answered) {
        std::fprintf(stderr, "z7-diag: the board on %s does not answer\n", device.c_str());
        return 1;
    }
    std::printf("board version: %s\n", version.c_str());
    // "report" runs both the counters and the states; "version" prints only the line above.
    if (mode == "counters" || mode == "report") printCounters(disp);
    if (mode == "states" || mode == "report") printStates(disp);
    if (mode == "service") printServiceView(link, disp);
    // The readings catch their own errors and print them, so this final check is what turns a link
    // lost during the run into status 1.
    if (!link.IsBoardConnected()) {
        std::fprintf(stderr, "z7-diag: the board on %s stopped answering\n", device.c_str());
        return 1;
    }
    return 0;
}
