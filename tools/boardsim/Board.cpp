/*
 * Answers the kiosk's request packets from a simulated controller board and applies operator
 * commands to the same state. Answer parses the 64 bytes through the packet dispatcher, hands the
 * request to AnswerXerox, AnswerMdb or AnswerCounter, copies the reply's raw bytes back and
 * produces a readable text of each for the log. Each entry point that takes a time first calls
 * Advance, which moves start-up, copy jobs and coin pay-out forward to that moment, so the state
 * depends only on the times callers pass in. Counter reads and writes go through CounterStore,
 * which keeps the values in a text file of "id value" lines that is replaced whole on each write.
 */
#include "Board.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "Counters/CountersHard.h"
#include "Mdb/MdbHard.h"
#include "Packet/Packet.h"
#include "Xerox/Xerox.h"

namespace {

// Values of the standard answer's result byte: 1 accepts a request and 0 refuses it. Answer also
// sends 0 for anything no handler answers.
const uint8_t kResultOk = 1;
const uint8_t kResultRefused = 0;
// Offset of the version text in a board-version answer.
const int kVersionOffset = 2;
// Offset of the copier's start-up flag in a copier packet.
const int kInitDoneOffset = 20;
// First line of every saved counters file; Load skips it like any other line that starts with '#'.
const char* const kStoreHeader = "# z7-boardsim counters: id value";

// Values are in kopecks. Only these two coins get a tube entry in the constructor, so only they
// can be paid out as change; other accepted coins go to the cash box.
const unsigned kTubeCoins[] = {100, 500};             // kept as change stock
const unsigned kCoins[] = {50, 100, 500, 1000};        // the changer takes these
const unsigned kBills[] = {1000, 5000, 10000, 20000, 50000, 100000, 200000, 500000};

// True when v appears in the fixed list: oneOf(kCoins, 100) is true and oneOf(kCoins, 200) is
// false.
template <size_t N>
bool oneOf(const unsigned (&list)[N], unsigned v) {
    return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// Names are indexed by the copier command code, with index 0 unused. Any code from 12 up prints as
// "?" instead of reading past the table.
const char* xeroxCmdName(unsigned cmd) {
    static const char* names[] = {"?", "GET_COPY_STATE", "ANS_STATE", "SET_TRAY", "GET_TRAY",
                                  "ANS_TRAY", "COPY", "COPY_SIDE2", "GET_PRINT_STATE",
                                  "ANS_PRINT_STATE", "INIT_DONE", "CANCEL"};
    return cmd < sizeof names / sizeof *names ? names[cmd] : "?";
}

// Same scheme for payment-device command codes: index 0 is "?", and any code from 17 up also maps
// to "?".
const char* mdbCmdName(unsigned cmd) {
    static const char* names[] = {"?", "LOCK", "UNLOCK", "GET_MONEY", "BILL_LOCK_VALUE",
                                  "GET_BILL_FULL", "GET_BILL_STATE", "GET_COIN_STATE",
                                  "GIVE_CHANGE", "GET_CHANGE_STATUS", "GET_CHANGE", "ANS_MONEY",
                                  "ANS_BILL_FULL", "ANS_BILL_STATE", "ANS_COIN_STATE",
                                  "ANS_CHANGE_STATUS", "ANS_CHANGE"};
    return cmd < sizeof names / sizeof *names ? names[cmd] : "?";
}

// Renders a parsed packet as one log line by trying each packet class in turn. Only the fields
// that matter for the given command are printed, and a null packet gives "unknown packet".
std::string describe(CPacket* p) {
    std::ostringstream s;
    if (p == nullptr) return "unknown packet";
    if (auto* x = dynamic_cast<CXeroxPacket*>(p)) {
        s << "xerox " << xeroxCmdName(x->cmd) << " (" << x->cmd << ") state=" << x->state
          << " tray=" << x->tray << " count=" << x->count << " scale=" << x->scale
          << " brightness=" << x->brightness << " duplex=" << x->duplex
          << " initDone=" << x->initDone;
    } else if (auto* m = dynamic_cast<CMdbPacket*>(p)) {
        s << "mdb " << mdbCmdName(m->cmd) << " (" << unsigned(m->cmd) << ")";
        switch (m->cmd) {
        case MDB_ANS_MONEY:
            s << " total=" << m->counters.total << " billSum=" << m->counters.billSum
              << " billCount=" << m->counters.billCount
              << " tubeCoinSum=" << m->counters.tubeCoinSum
              << " tubeCoinCount=" << m->counters.tubeCoinCount
              << " cashboxCoinSum=" << m->counters.cashboxCoinSum
              << " cashboxCoinCount=" << m->counters.cashboxCoinCount;
            break;
        case MDB_CMD_BILL_LOCK_VALUE: s << " lockValue=" << m->lockValue; break;
        case MDB_ANS_BILL_FULL: s << " billFull=" << m->billFull; break;
        case MDB_ANS_BILL_STATE: s << " billState=" << unsigned(m->billState); break;
        case MDB_ANS_COIN_STATE: s << " coinState=" << unsigned(m->coinState); break;
        case MDB_CMD_GIVE_CHANGE: s << " changeAmount=" << m->changeAmount; break;
        case MDB_ANS_CHANGE_STATUS:
            s << " changeAmount=" << m->changeAmount << " changeDone=" << m->changeDone;
            break;
        case MDB_ANS_CHANGE:
            s << " changeSum=" << m->changeSum << " changeCount=" << m->changeCount;
            break;
        default: break;
        }
    } else if (auto* c = dynamic_cast<CCounterPacket*>(p)) {
        s << "counter " << (c->command == CounterRead ? "READ" : c->command == CounterWrite ? "WRITE" : "?")
          << " (" << unsigned(c->command) << ") id=" << unsigned(c->desc) << " value=" << c->value;
    } else if (auto* a = dynamic_cast<CStandartAnswerPacket*>(p)) {
        s << "std result=" << unsigned(a->result);
    } else if (auto* b = dynamic_cast<CBoardPacket*>(p)) {
        s << "board result=" << b->result;
        if (!b->version.empty()) s << " version=\"" << b->version << "\"";
    } else {
        s << "packet type " << p->type;
    }
    return s.str();
}

}  // namespace

// ---- counters file ----------------------------------------------------

CounterStore::CounterStore(const std::string& path_) : path(path_) {}

// Parses into scratch arrays and copies them into values only after every line has passed and
// every id from 0 to COUNTER_COUNT-1 has appeared exactly once, so a bad file leaves the in-memory
// values as they were. A missing file (ENOENT) succeeds without touching values.
bool CounterStore::Load(std::string& error) {
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT) return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    uint32_t loaded[COUNTER_COUNT] = {};
    bool seen[COUNTER_COUNT] = {};
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        long long id, value;
        std::string rest;
        // Id and value are read as long long so that negative and oversized numbers can be caught
        // before narrowing. A line fails when it lacks two integers, has a third field, names an
        // id out of range, holds a value outside 0..4294967295, or repeats an id: "3 7 x" fails on
        // the extra field, and "3 -1" fails on the range.
        if (!(fields >> id >> value) || (fields >> rest) || id < 0 || id >= COUNTER_COUNT ||
            value < 0 || value > 0xFFFFFFFFll || seen[id]) {
            error = path + ": line " + std::to_string(lineNo) + ": not \"id value\" of a counter: " + line;
            return false;
        }
        seen[id] = true;
        loaded[id] = static_cast<uint32_t>(value);
    }
    for (int id = 0; id < COUNTER_COUNT; ++id)
        if (!seen[id]) {
            error = path + ": counter " + std::to_string(id) + " is missing";
            return false;
        }
    std::copy(std::begin(loaded), std::end(loaded), values);
    return true;
}

// The new value goes into memory first so that Save writes the whole new set. If saving fails, the
// old value is put back, so memory still matches the file. Callers must pass an id below
// COUNTER_COUNT; AnswerCounter checks this before calling.
bool CounterStore::Set(unsigned id, uint32_t value) {
    uint32_t old = values[id];
    values[id] = value;
    if (Save()) return true;
    values[id] = old;
    return false;
}

// Writes every counter to path plus ".tmp", flushes it with fsync and renames it over path, so the
// file always holds either the old or the complete new set. fsync and close still run after a
// short write, so the descriptor is always closed. On any failure the temporary file is removed.
bool CounterStore::Save() {
    std::string tmp = path + ".tmp";
    std::ostringstream text;
    text << kStoreHeader << "\n";
    for (int id = 0; id < COUNTER_COUNT; ++id) text << id << " " << values[id] << "\n";
    std::string data = text.str();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

// ---- board --------------------------------------------------------------

Board::Board(const BoardTiming& timing_, const std::string& version_, CounterStore& counters_,
             int64_t nowMs)
    : timing(timing_), version(version_), counters(counters_) {
    // Start-up ends initDelayMs after construction. With a delay of 0, the Advance call below
    // marks it done at once.
    initAt = nowMs + timing.initDelayMs;
    // Creates an empty tube for each tube coin, so StockSum, LedgerText and StartPayout see both
    // tubes even before SetTubes fills them.
    for (unsigned coin : kTubeCoins) tubes[coin] = 0;
    Advance(nowMs);
}

// Moves the timed work forward to now. Repeating a call with the same now changes nothing, so one
// request may call it several times.
void Board::Advance(int64_t now) {
    if (!initDone && now >= initAt) initDone = true;
    // When a copy job ends, a fault set by SetCopyFault becomes the forced state and is used up,
    // so only that one job ends in it.
    if (copying && now >= copyEnd) {
        copying = false;
        if (copyFault != 0) {
            forcedState = copyFault;
            copyFault = 0;
        }
    }
    // Coin k of a pay-out (counting from 0) counts as paid once now reaches payoutStart +
    // coinMs*(k+1). With coinMs 200 and a start at 1000, coins {500, 100} are paid at 1200 and
    // 1400, so payoutPaid reads 0, then 500, then 600.
    while (payoutDone < payoutCoins.size() &&
           now >= payoutStart + static_cast<int64_t>(timing.coinMs) * static_cast<int64_t>(payoutDone + 1)) {
        payoutPaid += payoutCoins[payoutDone];
        paidOut += payoutCoins[payoutDone];
        ++payoutDone;
    }
}

// A forced state, set by the operator or left by a copy fault, overrides the computed one until
// SetCopierState(0) clears it.
unsigned Board::CopyState(int64_t now) {
    Advance(now);
    if (forcedState != 0) return forcedState;
    return copying ? XEROX_COPYING : XEROX_READY;
}

unsigned Board::PrintState(int64_t now) {
    Advance(now);
    if (forcedState != 0) return forcedState;
    return printing ? XEROX_PRINTING : XEROX_READY;
}

// The copier takes a new job only when start-up is done, no copy or print is running and no state
// is forced. A fault left by a copy job therefore blocks later jobs until it is cleared.
bool Board::CopierBusy(int64_t now) {
    Advance(now);
    return !initDone || copying || printing || forcedState != 0;
}

// Value of the change stock in kopecks: 20 coins of 100 and 4 coins of 500 give 4000.
uint32_t Board::StockSum() const {
    uint32_t sum = 0;
    for (auto& t : tubes) sum += t.first * t.second;
    return sum;
}

uint32_t Board::StockCount() const {
    uint32_t count = 0;
    for (auto& t : tubes) count += t.second;
    return count;
}

// Plans the whole pay-out at once and takes its coins from the tubes immediately; Advance then
// credits them one by one. tubes is ordered by value, so rbegin walks from 500 down: 750 with
// tubes {100:3, 500:1} plans 500, 100, 100 and leaves 50 unpaid.
void Board::StartPayout(unsigned amount, int64_t now) {
    payoutCoins.clear();
    payoutDone = 0;
    payoutPaid = 0;
    payoutStart = now;
    // Largest coins first; what the tubes cannot make up stays unpaid.
    for (auto t = tubes.rbegin(); t != tubes.rend(); ++t)
        while (amount >= t->first && t->second > 0) {
            amount -= t->first;
            --t->second;
            payoutCoins.push_back(t->first);
        }
}

void Board::Answer(const uint8_t* requestBytes, uint8_t* answerBytes, std::string& requestText,
                   std::string& answerText, int64_t now) {
    CPacket* parsed = nullptr;
    // FormAnswer hands back a newly parsed packet, or leaves it null, which the log text reports
    // as an unknown packet type. request takes ownership, so the packet is freed on every return
    // path.
    CPacketMasterDispatcher::FormAnswer(requestBytes, &parsed);
    std::unique_ptr<CPacket> request(parsed);
    // A version request is logged under a fixed name instead of going through describe.
    requestText = dynamic_cast<CBoardPacket*>(request.get()) ? std::string("board VERSION")
                  : request ? describe(request.get())
                          : "unknown packet type " + std::to_string(requestBytes[0]);

    std::unique_ptr<CPacket> answer;
    if (auto* b = dynamic_cast<CBoardPacket*>(request.get())) {
        (void)b;
        // The version answer is built straight into answerBytes: the reply's raw bytes with result
        // 0, then the version text at offset 2. The text is cut to PACKET_SIZE-3 characters so it
        // never reaches the packet's last byte; with 64-byte packets, a 70-character version keeps
        // its first 61 characters.
        CBoardPacket reply(0);
        std::memcpy(answerBytes, reply.GetRawData(), PACKET_SIZE);
        size_t n = std::min(version.size(), static_cast<size_t>(PACKET_SIZE - kVersionOffset - 1));
        std::memcpy(answerBytes + kVersionOffset, version.data(), n);
        answerText = "board result=0 version=\"" + version.substr(0, n) + "\"";
        return;
    } else if (dynamic_cast<CXeroxPacket*>(request.get())) {
        answer.reset(AnswerXerox(*request, now));
    } else if (dynamic_cast<CMdbPacket*>(request.get())) {
        answer.reset(AnswerMdb(*request, now));
    } else if (dynamic_cast<CCounterPacket*>(request.get())) {
        answer.reset(AnswerCounter(*request));
    }
    // Requests of an unhandled class, unknown commands and bad counter ids all get a refusal
    // rather than no answer.
    if (!answer) answer.reset(new CStandartAnswerPacket(kResultRefused));
    std::memcpy(answerBytes, answer->GetRawData(), PACKET_SIZE);
    // The packet writes only the request fields; the start-up flag of a
    // reply is the board's to fill in.
    if (auto* x = dynamic_cast<CXeroxPacket*>(answer.get())) answerBytes[kInitDoneOffset] = x->initDone;
    answerText = describe(answer.get());
}

CPacket* Board::AnswerXerox(CPacket& packet, int64_t now) {
    // The static_cast relies on Answer having already checked the dynamic type.
    auto& r = static_cast<CXeroxPacket&>(packet);
    switch (r.cmd) {
    case XEROX_CMD_GET_COPY_STATE: {
        // The copy-state reply keeps the command code its constructor gives it; only the
        // print-state reply overrides it below.
        auto* a = new CXeroxPacket(static_cast<XeroxState>(CopyState(now)));
        return a;
    }
    case XEROX_CMD_GET_PRINT_STATE: {
        auto* a = new CXeroxPacket(static_cast<XeroxState>(PrintState(now)));
        a->cmd = XEROX_ANS_PRINT_STATE;
        return a;
    }
    case XEROX_CMD_SET_TRAY:
        // Only trays 1 and 2 exist. Any other number is refused, and the current tray stays.
        if (r.tray != 1 && r.tray != 2) return new CStandartAnswerPacket(kResultRefused);
        tray = r.tray;
        return new CStandartAnswerPacket(kResultOk);
    case XEROX_CMD_GET_TRAY: return new CXeroxPacket(tray, false);
    case XEROX_CMD_COPY:
        // A job of zero copies, or one sent while the copier is busy, is refused. A job lasts
        // pageMs per copy: with pageMs 1500, 3 copies end 4500 ms later. A duplex job remembers
        // its count so COPY_SIDE2 can run the backs.
        if (CopierBusy(now) || r.count == 0) return new CStandartAnswerPacket(kResultRefused);
        copying = true;
        copyEnd = now + static_cast<int64_t>(timing.pageMs) * r.count;
        side2Copies = r.duplex ? r.count : 0;
        return new CStandartAnswerPacket(kResultOk);
    case XEROX_CMD_COPY_SIDE2:
        // The second side runs once, for the count remembered by the last duplex COPY, and then
        // clears that count, so a repeat is refused.
        if (CopierBusy(now) || side2Copies == 0) return new CStandartAnswerPacket(kResultRefused);
        copying = true;
        copyEnd = now + static_cast<int64_t>(timing.pageMs) * side2Copies;
        side2Copies = 0;
        return new CStandartAnswerPacket(kResultOk);
    case XEROX_CMD_INIT_DONE: {
        // The flag is brought up to date first; Answer then copies it into byte 20 of the raw
        // reply.
        Advance(now);
        auto* a = new CXeroxPacket(XEROX_CMD_INIT_DONE);
        a->initDone = initDone;
        return a;
    }
    case XEROX_CMD_CANCEL:
        // Advance runs first, so a job already past its end applies its fault. A fault that has
        // not yet taken effect stays set for the next job. Cancel is always accepted.
        Advance(now);
        copying = false;
        printing = false;
        side2Copies = 0;
        return new CStandartAnswerPacket(kResultOk);
    default: return nullptr;
    }
}

CPacket* Board::AnswerMdb(CPacket& packet, int64_t now) {
    auto& r = static_cast<CMdbPacket&>(packet);
    Advance(now);
    switch (r.cmd) {
    case MDB_CMD_LOCK: locked = true; return new CStandartAnswerPacket(kResultOk);
    case MDB_CMD_UNLOCK: locked = false; return new CStandartAnswerPacket(kResultOk);
    case MDB_CMD_GET_MONEY: {
        auto* a = new CMdbPacket(pending);
        pending.reset();   // each coin and note is reported once
        return a;
    }
    case MDB_CMD_BILL_LOCK_VALUE: lockValue = r.lockValue; return new CStandartAnswerPacket(kResultOk);
    case MDB_CMD_GET_BILL_FULL: return new CMdbPacket(billFull);
    case MDB_CMD_GET_BILL_STATE: return new CMdbPacket(static_cast<BillStates>(billState));
    case MDB_CMD_GET_COIN_STATE: return new CMdbPacket(static_cast<CoinStates>(coinState));
    // Refused while the changer reports a non-zero state or a previous pay-out still has coins to
    // go. Otherwise the pay-out starts now and is acknowledged at once, before any coin is out.
    case MDB_CMD_GIVE_CHANGE:
        if (coinState != 0 || payoutDone < payoutCoins.size())
            return new CStandartAnswerPacket(kResultRefused);
        StartPayout(r.changeAmount, now);
        return new CStandartAnswerPacket(kResultOk);
    case MDB_CMD_GET_CHANGE_STATUS: {
        auto* a = new CMdbPacket(MDB_ANS_CHANGE_STATUS);
        // changeAmount here is what has been paid so far, not the amount asked for. changeDone
        // becomes true once every planned coin is out, including for a pay-out that could not
        // cover the full amount.
        a->changeAmount = payoutPaid;
        a->changeDone = payoutDone == payoutCoins.size();
        return a;
    }
    case MDB_CMD_GET_CHANGE: return new CMdbPacket(MDB_ANS_CHANGE, StockSum(), StockCount());
    default: return nullptr;
    }
}

CPacket* Board::AnswerCounter(CPacket& packet) {
    auto& r = static_cast<CCounterPacket&>(packet);
    // desc must be checked before Get and Set, which index the counter array directly. An unknown
    // command returns null, and Answer turns that into a refusal.
    if (r.desc >= COUNTER_COUNT) return nullptr;
    if (r.command == CounterRead) return new CCounterPacket(r.desc, counters.Get(r.desc), CounterRead);
    if (r.command == CounterWrite)
        return new CStandartAnswerPacket(counters.Set(r.desc, r.value) ? kResultOk : kResultRefused);
    return nullptr;
}

// ---- operator commands --------------------------------------------------

bool Board::OfferCoin(unsigned value, int64_t now, std::string& text) {
    Advance(now);
    // Returns false only for a coin the changer does not know. A refused coin is still a
    // successful operator command, and its value is added to the refused total.
    if (!oneOf(kCoins, value)) {
        text = "no such coin " + std::to_string(value) + " (50, 100, 500, 1000)";
        return false;
    }
    if (locked || coinState != 0) {
        refused += value;
        text = "refused " + std::to_string(value) + (locked ? " (locked)" : " (changer not working)");
        return true;
    }
    accepted += value;
    pending.total += value;
    // A coin with a tube goes there until the tube holds kTubeCapacity coins; after that, and for
    // coins without a tube (50 and 1000), it goes to the cash box. Starting from an empty tube,
    // the 51st coin of 100 lands in the cash box.
    auto tube = tubes.find(value);
    if (tube != tubes.end() && tube->second < kTubeCapacity) {
        ++tube->second;
        pending.tubeCoinSum += value;
        ++pending.tubeCoinCount;
        text = "accepted " + std::to_string(value) + " tube";
    } else {
        pending.cashboxCoinSum += value;
        ++pending.cashboxCoinCount;
        text = "accepted " + std::to_string(value) + " cashbox";
    }
    return true;
}

bool Board::OfferBill(unsigned value, int64_t now, std::string& text) {
    Advance(now);
    if (!oneOf(kBills, value)) {
        text = "no such note " + std::to_string(value) + " (1000 to 500000 kopecks)";
        return false;
    }
    // Refusal reasons are checked in this order: locked, then full, then a non-zero validator
    // state.
    if (locked || billState != 0 || billFull) {
        refused += value;
        text = "refused " + std::to_string(value) +
               (locked ? " (locked)" : billFull ? " (validator full)" : " (validator not working)");
        return true;
    }
    accepted += value;
    pending.total += value;
    pending.billSum += value;
    ++pending.billCount;
    text = "accepted " + std::to_string(value);
    return true;
}

// Each comma-separated item must be exactly VALUE:COUNT, with a tube coin and at most
// kTubeCapacity coins, as in "100:20,500:4". A later item for the same coin replaces the earlier
// one, and an empty list fails with "no tubes given".
bool Board::ParseTubes(const std::string& list, std::map<unsigned, unsigned>& out,
                       std::string& error) {
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        unsigned value, count;
        char colon, extra;
        std::istringstream one(item);
        if (!(one >> value >> colon >> count) || colon != ':' || (one >> extra)) {
            error = "bad tube \"" + item + "\" (want VALUE:COUNT)";
            return false;
        }
        if (!oneOf(kTubeCoins, value)) {
            error = "no tube for " + std::to_string(value) + " (tubes hold 100 and 500)";
            return false;
        }
        if (count > kTubeCapacity) {
            error = "a tube holds at most " + std::to_string(kTubeCapacity) + " coins";
            return false;
        }
        out[value] = count;
    }
    if (out.empty()) {
        error = "no tubes given";
        return false;
    }
    return true;
}

// Tubes are changed only after the whole list parses. A tube that is not named keeps its count,
// and the answer reports the new stock in kopecks.
bool Board::SetTubes(const std::string& list, std::string& text) {
    std::map<unsigned, unsigned> parsed;
    if (!ParseTubes(list, parsed, text)) return false;
    for (auto& t : parsed) tubes[t.first] = t.second;
    text = "stock " + std::to_string(StockSum());
    return true;
}

void Board::SetCopierState(unsigned state, int64_t now) {
    Advance(now);
    forcedState = state;
}

// Marks start-up done before initAt is reached.
void Board::FinishInit(int64_t now) {
    Advance(now);
    initDone = true;
}

void Board::PrintBegin(int64_t now) {
    Advance(now);
    printing = true;
}

void Board::PrintEnd(int64_t now) {
    Advance(now);
    printing = false;
}

// Counter values in id order, separated by single spaces.
std::string Board::CountersText() const {
    std::string s;
    for (int id = 0; id < COUNTER_COUNT; ++id) s += (id ? " " : "") + std::to_string(counters.Get(id));
    return s;
}

// accepted and refused sum all money offered. paid grows only as Advance credits coins, so it can
// trail a pay-out that is still running.
std::string Board::LedgerText(int64_t now) {
    Advance(now);
    std::ostringstream s;
    s << "accepted=" << accepted << " refused=" << refused << " paid=" << paidOut << " tubes=";
    bool first = true;
    for (auto& t : tubes) {
        s << (first ? "" : ",") << t.first << ":" << t.second;
        first = false;
    }
    s << " stock=" << StockSum();
    return s.str();
}

std::string Board::StateText(int64_t now) {
    Advance(now);
    std::ostringstream s;
    s << "lock=" << (locked ? "locked" : "unlocked") << " copy=" << CopyState(now)
      << " print=" << PrintState(now) << " tray=" << tray << " init=" << (initDone ? "done" : "pending")
      << " coin=" << coinState << " bill=" << billState << " bill-full=" << billFull
      << " payout=" << (payoutDone < payoutCoins.size() ? "running" : "idle");
    return s.str();
}
