/*
 * Talks to the payment module over the board's packet link. CMdbPacket carries every MDB command
 * and answer in one fixed layout. CMdbHard turns each operation into one exchange through
 * exchange(), which accepts only the expected reply and otherwise throws that operation's
 * exception. GiveChange alone takes several steps: it starts a payout, then polls its status until
 * the changer reports the end or timing.changeLimitMs has passed.
 */
#include "Mdb/MdbHard.h"

#include <chrono>
#include <memory>

#include "UsbProtocol/UsbProtocol.h"

namespace {

// The exceptions of this file name the payment module by its fixed path
// (without the extension), whatever the build directory makes of __FILE__.
const char* const kSource = "../src/Mdb/MdbHard";


// The command 0 set here is overwritten when ParseAppPacket reads the received command.
CPacket* makeMdbPacket() { return new CMdbPacket(static_cast<MdbCmds>(0)); }

// The dispatcher builds MDB answers through this class.
struct FormerRegistration {
    // Registered during static initialisation, before main.
    FormerRegistration() { CPacketMasterDispatcher::SetFormer(PT_MDB, makeMdbPacket); }
} registration;

// One exchange: the reply if it is what want asks for (a standard answer
// with result 1, or an MDB packet of that code), else Ex with message.
template <class Ex>
std::unique_ptr<CPacket> exchange(CPacketMasterDispatcher& disp, CPacket& request, int want,
                                  const char* message, int line) {
    std::unique_ptr<CPacket> reply;
    // Ex is built from kSource, the caller's __LINE__ and message, so each call site can be told
    // apart from the exception.
    if (ExchangeExpecting<CMdbPacket>(disp, request, want, reply) != EXCHANGE_OK)
        throw Ex(kSource, line, message);
    return reply;
}

CMdbPacket& asMdb(const std::unique_ptr<CPacket>& reply) {
    // The static_cast is unchecked; it relies on exchange having accepted the reply as an MDB
    // packet of the wanted code.
    return *static_cast<CMdbPacket*>(reply.get());
}

}  // namespace

CMdbPacket::CMdbPacket(MdbCmds cmd_)
    : CPacket(PT_MDB), cmd(cmd_), counters(), billFull(false), billState(BILL_OK),
      coinState(COIN_OK), lockValue(0), changeAmount(0), changeDone(false), changeSum(0),
      changeCount(0) {}

// One constructor for two requests: give selects a change payout of value, otherwise a bill lock
// value; the other field stays 0.
CMdbPacket::CMdbPacket(unsigned value, bool give)
    : CMdbPacket(give ? MDB_CMD_GIVE_CHANGE : MDB_CMD_BILL_LOCK_VALUE) {
    if (give)
        changeAmount = value;
    else
        lockValue = value;
}

CMdbPacket::CMdbPacket(const MdbCounters& counters_) : CMdbPacket(MDB_ANS_MONEY) {
    counters = counters_;
}

CMdbPacket::CMdbPacket(bool billFull_) : CMdbPacket(MDB_ANS_BILL_FULL) { billFull = billFull_; }

CMdbPacket::CMdbPacket(BillStates state) : CMdbPacket(MDB_ANS_BILL_STATE) { billState = state; }

CMdbPacket::CMdbPacket(CoinStates state) : CMdbPacket(MDB_ANS_COIN_STATE) { coinState = state; }

// The MdbCmds argument only selects this overload; its value is ignored and the command is always
// MDB_ANS_CHANGE.
CMdbPacket::CMdbPacket(MdbCmds, unsigned sum, unsigned count) : CMdbPacket(MDB_ANS_CHANGE) {
    changeSum = sum;
    changeCount = count;
}

uint8_t* CMdbPacket::GetRawAppData() {
    // Every packet carries every field in this order whatever cmd is, so ParseAppPacket must read
    // them in the same order and sizes.
    buffer.AddByte(cmd);
    buffer.AddDWord(counters.billCount);
    buffer.AddDWord(counters.cashboxCoinCount);
    buffer.AddDWord(counters.tubeCoinCount);
    buffer.AddDWord(counters.total);
    buffer.AddDWord(counters.billSum);
    buffer.AddDWord(counters.cashboxCoinSum);
    buffer.AddDWord(counters.tubeCoinSum);
    buffer.AddBool(billFull);
    buffer.AddByte(billState);
    buffer.AddByte(coinState);
    buffer.AddDWord(lockValue);
    buffer.AddDWord(changeAmount);
    buffer.AddBool(changeDone);
    buffer.AddDWord(changeSum);
    buffer.AddDWord(changeCount);
    return buffer.buf;
}

void CMdbPacket::ParseAppPacket() {
    cmd = static_cast<MdbCmds>(buffer.GetByte());
    counters.billCount = buffer.GetDWord();
    counters.cashboxCoinCount = buffer.GetDWord();
    counters.tubeCoinCount = buffer.GetDWord();
    counters.total = buffer.GetDWord();
    counters.billSum = buffer.GetDWord();
    counters.cashboxCoinSum = buffer.GetDWord();
    counters.tubeCoinSum = buffer.GetDWord();
    billFull = buffer.GetBool();
    billState = static_cast<BillStates>(buffer.GetByte());
    coinState = static_cast<CoinStates>(buffer.GetByte());
    lockValue = buffer.GetDWord();
    changeAmount = buffer.GetDWord();
    changeDone = buffer.GetBool();
    changeSum = buffer.GetDWord();
    changeCount = buffer.GetDWord();
}

// Default timing; the other constructor lets callers set the poll interval and the limit of
// GiveChange.
CMdbHard::CMdbHard(CPacketMasterDispatcher& disp_) : disp(disp_), timing() {}

CMdbHard::CMdbHard(CPacketMasterDispatcher& disp_, const Timing& timing_)
    : disp(disp_), timing(timing_) {}

void CMdbHard::Lock() {
    CMdbPacket request(MDB_CMD_LOCK);
    exchange<MdbLockException>(disp, request, WANT_STD_ANSWER, "", __LINE__);
}

void CMdbHard::UnLock() {
    CMdbPacket request(MDB_CMD_UNLOCK);
    exchange<MdbLockException>(disp, request, WANT_STD_ANSWER, "Unlock", __LINE__);
}

void CMdbHard::GetAcceptedMoney(MdbCounters& out) {
    CMdbPacket request(MDB_CMD_GET_MONEY);
    auto reply = exchange<MdbCountersException>(disp, request, MDB_ANS_MONEY, "", __LINE__);
    out = asMdb(reply).counters;
}

void CMdbHard::BillSetLockValue(unsigned value) {
    CMdbPacket request(value, false);
    exchange<MdbLockException>(disp, request, WANT_STD_ANSWER, "Bill", __LINE__);
}

void CMdbHard::GetBillFullFlag(bool& out) {
    CMdbPacket request(MDB_CMD_GET_BILL_FULL);
    auto reply =
        exchange<MdbStateException>(disp, request, MDB_ANS_BILL_FULL, "Bill full flag", __LINE__);
    out = asMdb(reply).billFull;
}

void CMdbHard::GetBillState(BillStates& out) {
    CMdbPacket request(MDB_CMD_GET_BILL_STATE);
    auto reply =
        exchange<MdbStateException>(disp, request, MDB_ANS_BILL_STATE, "Bill state", __LINE__);
    out = asMdb(reply).billState;
}

void CMdbHard::GetCoinState(CoinStates& out) {
    CMdbPacket request(MDB_CMD_GET_COIN_STATE);
    auto reply =
        exchange<MdbStateException>(disp, request, MDB_ANS_COIN_STATE, "Coin state", __LINE__);
    out = asMdb(reply).coinState;
}

void CMdbHard::GiveChange(unsigned amount, unsigned& given) {
    // The module must accept the payout with a standard answer before any status is polled.
    CMdbPacket start(amount, true);
    exchange<MdbChangeException>(disp, start, WANT_STD_ANSWER, "Can't start!", __LINE__);

    // Measured on the steady clock, so changes to the wall clock neither shorten nor stretch the
    // limit.
    auto begun = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(timing.changeLimitMs);
    for (;;) {
        CMdbPacket poll(MDB_CMD_GET_CHANGE_STATUS);
        auto reply = exchange<MdbChangeException>(disp, poll, MDB_ANS_CHANGE_STATUS,
                                                  "Can't get status!", __LINE__);
        // given is updated on every poll, so after a timeout it still holds the amount last
        // reported.
        given = asMdb(reply).changeAmount;
        bool done = asMdb(reply).changeDone;
        // The reply is freed before the pause instead of being held through it.
        reply.reset();
        // The sleep also follows the final status, so the call returns one poll interval after the
        // end is reported.
        mSleep(timing.statusPollMs);
        // With statusPollMs 200 and changeLimitMs 1000, a changer that never finishes is polled
        // about five times before the exception.
        if (done) return;
        // Bounded: a changer that never reports the end would otherwise
        // keep the kiosk in this loop for ever.
        if (std::chrono::steady_clock::now() - begun >= limit)
            throw MdbChangeException(kSource, __LINE__, "Can't get status!");
    }
}

void CMdbHard::GetChange(unsigned& sum, unsigned& count) {
    CMdbPacket request(MDB_CMD_GET_CHANGE);
    // Failures here are reported as MdbCountersException, the same as in GetAcceptedMoney.
    auto reply = exchange<MdbCountersException>(disp, request, MDB_ANS_CHANGE, "GetChange", __LINE__);
    sum = asMdb(reply).changeSum;
    count = asMdb(reply).changeCount;
}
