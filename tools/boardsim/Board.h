#pragma once
// The board simulator's model of the controller board: the copier, the
// payment devices and the nineteen counters, driven by request packets
// from the kiosk and by operator commands from the control channel.
//
// Time is passed in explicitly (milliseconds of a monotonic clock), so the
// model has no thread and no timer of its own: each call first brings the
// timed work (start-up, copying, pay-out) up to that moment.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Counters/CountersIface.h"
#include "Mdb/MdbIface.h"

class CPacket;

// The simulator's timings; tests make them short.
struct BoardTiming {
    unsigned initDelayMs = 3000;   // copier start-up
    unsigned pageMs = 1500;        // one copy of one side
    unsigned coinMs = 200;         // one coin paid out
};

// The nineteen counters, kept in a file across runs.  Every change is
// written to a temporary file that then replaces the old one, so a crash
// leaves either the old or the new values, never a torn file.
class CounterStore {
public:
    explicit CounterStore(const std::string& path);
    // Loads the file; a missing file means all zeros.  A file that cannot
    // be read or parsed gives false and a reason, and the store keeps
    // zeros without touching the file.
    bool Load(std::string& error);
    // Stores one value and saves; false (value not kept) when saving fails.
    bool Set(unsigned id, uint32_t value);
    uint32_t Get(unsigned id) const { return values[id]; }
    bool Save();

private:
    std::string path;
    uint32_t values[COUNTER_COUNT] = {};
};

class Board {
public:
    // Coins the changer keeps in its tubes (as change stock) and how many
    // of each a tube holds; the other coins go to the cash box.
    static const unsigned kTubeCapacity = 50;

    Board(const BoardTiming& timing, const std::string& version, CounterStore& counters,
          int64_t nowMs);

    // Answers one request (64 bytes) with 64 answer bytes; describes both
    // in readable words for the log.
    void Answer(const uint8_t* request, uint8_t* answer, std::string& requestText,
                std::string& answerText, int64_t nowMs);

    // Operator commands (control channel).  Each returns the answer text
    // without the leading "ok"/"error", and whether it succeeded.
    bool OfferCoin(unsigned value, int64_t nowMs, std::string& text);
    bool OfferBill(unsigned value, int64_t nowMs, std::string& text);
    bool SetTubes(const std::string& list, std::string& text);
    void SetCoinState(unsigned state) { coinState = state; }
    void SetBillState(unsigned state) { billState = state; }
    void SetBillFull(bool full) { billFull = full; }
    // Forces the copy and print state (0 releases it).
    void SetCopierState(unsigned state, int64_t nowMs);
    // The next copy job ends in this state instead of 0.
    void SetCopyFault(unsigned state) { copyFault = state; }
    void FinishInit(int64_t nowMs);
    void PrintBegin(int64_t nowMs);
    void PrintEnd(int64_t nowMs);
    std::string CountersText() const;
    std::string LedgerText(int64_t nowMs);
    std::string StateText(int64_t nowMs);

    // Parses "V:N,V:N" into coin value -> count (tube coins only).
    static bool ParseTubes(const std::string& list, std::map<unsigned, unsigned>& out,
                           std::string& error);

private:
    void Advance(int64_t nowMs);
    unsigned CopyState(int64_t nowMs);
    unsigned PrintState(int64_t nowMs);
    bool CopierBusy(int64_t nowMs);
    void StartPayout(unsigned amount, int64_t nowMs);
    uint32_t StockSum() const;
    uint32_t StockCount() const;

    CPacket* AnswerXerox(CPacket& request, int64_t nowMs);
    CPacket* AnswerMdb(CPacket& request, int64_t nowMs);
    CPacket* AnswerCounter(CPacket& request);

    BoardTiming timing;
    std::string version;
    CounterStore& counters;

    // Copier.
    bool initDone = false;
    int64_t initAt = 0;
    unsigned tray = 1;
    unsigned forcedState = 0;      // copier-state N
    unsigned copyFault = 0;        // the next job's end state
    bool copying = false;
    int64_t copyEnd = 0;
    unsigned side2Copies = 0;      // copies waiting for their second side
    bool printing = false;

    // Payment devices.
    bool locked = false;
    unsigned coinState = 0;
    unsigned billState = 0;
    bool billFull = false;
    uint32_t lockValue = 0;
    std::map<unsigned, unsigned> tubes;   // coin value -> coins in its tube
    MdbCounters pending;                  // accepted, not yet reported
    uint64_t accepted = 0, refused = 0, paidOut = 0;

    // Pay-out in progress: coins planned, how many are out, when it began.
    std::vector<unsigned> payoutCoins;
    size_t payoutDone = 0;
    int64_t payoutStart = 0;
    uint32_t payoutPaid = 0;
};
