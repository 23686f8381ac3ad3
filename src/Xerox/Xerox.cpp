/*
 * Serialises the copier packet and implements CXerox's operations on top of the dispatcher. A
 * static registration object installs the former for PT_XEROX, so the dispatcher builds a
 * CXeroxPacket for copier replies. Each operation builds a request and calls Exchange, which maps
 * the dispatcher's outcome to a XeroxException or hands back the reply, and then reads the field
 * it needs. Copy, CopySide2 and CancelPrinting then poll GetCopyState every pollMs until the state
 * changes or their time runs out.
 */
#include "Xerox/Xerox.h"

#include <chrono>
#include <memory>

#include "UsbProtocol/UsbProtocol.h"

namespace {

// The exceptions of this file name the copier module by its fixed path
// (without the extension), whatever the build directory makes of __FILE__.
const char* const kSource = "../src/Xerox/Xerox";

// The message is the operation's name; the file part is always kSource.
#define XEROX_FAIL(msg) throw XeroxException(kSource, __LINE__, (msg))


CPacket* makeXeroxPacket() { return new CXeroxPacket(); }

// The dispatcher builds copier answers through this class.
struct FormerRegistration {
    // Runs during static initialisation of this file, before any copier reply can be parsed.
    FormerRegistration() { CPacketMasterDispatcher::SetFormer(PT_XEROX, makeXeroxPacket); }
} registration;

}  // namespace

CXeroxPacket::CXeroxPacket()
    : CXeroxPacket(XEROX_CMD_GET_COPY_STATE) {}

CXeroxPacket::CXeroxPacket(XeroxCommands cmd_)
    : CPacket(PT_XEROX), state(XEROX_READY), cmd(cmd_), tray(0), count(0), scale(0),
      brightness(0), duplex(false), initDone(false) {}

CXeroxPacket::CXeroxPacket(unsigned tray_, bool set)
    : CXeroxPacket(set ? XEROX_CMD_SET_TRAY : XEROX_ANS_TRAY) {
    tray = tray_;
}

CXeroxPacket::CXeroxPacket(unsigned count_, unsigned scale_, unsigned brightness_, bool duplex_)
    : CXeroxPacket(XEROX_CMD_COPY) {
    count = count_;
    scale = scale_;
    brightness = brightness_;
    duplex = duplex_;
}

CXeroxPacket::CXeroxPacket(XeroxState state_)
    : CXeroxPacket(XEROX_ANS_STATE) {
    state = state_;
}

// Appends at the buffer's current position in wire order, which differs from the declaration
// order: cmd at byte 0, state 1, tray 2-5, brightness 6-9, scale 10-13 and count 14-17, then
// duplex at 18.
uint8_t* CXeroxPacket::GetRawAppData() {
    buffer.AddByte(static_cast<uint8_t>(cmd));
    buffer.AddByte(static_cast<uint8_t>(state));
    buffer.AddDWord(tray);
    buffer.AddDWord(brightness);
    buffer.AddDWord(scale);
    buffer.AddDWord(count);
    buffer.AddBool(duplex);
    // initDone (byte 19) is a reply field and stays 0 in a request.
    return buffer.buf;
}

// Reads the same order plus initDone; the buffer throws if fewer than 20 bytes remain within its
// capacity.
void CXeroxPacket::ParseAppPacket() {
    cmd = static_cast<XeroxCommands>(buffer.GetByte());
    state = static_cast<XeroxState>(buffer.GetByte());
    tray = buffer.GetDWord();
    brightness = buffer.GetDWord();
    scale = buffer.GetDWord();
    count = buffer.GetDWord();
    duplex = buffer.GetBool();
    initDone = buffer.GetBool();
}

CXerox::CXerox(CPacketMasterDispatcher& disp_) : disp(disp_), timing() {}

CXerox::CXerox(CPacketMasterDispatcher& disp_, const Timing& timing_)
    : disp(disp_), timing(timing_) {}

// EXCHANGE_FAILED throws failMsg and EXCHANGE_WRONG_ANSWER throws wrongMsg; on success the caller
// takes ownership of the reply.
CPacket* CXerox::Exchange(CPacket& request, int want, const char* failMsg, const char* wrongMsg) {
    std::unique_ptr<CPacket> reply;
    switch (ExchangeExpecting<CXeroxPacket>(disp, request, want, reply)) {
    case EXCHANGE_FAILED: XEROX_FAIL(failMsg);
    case EXCHANGE_WRONG_ANSWER: XEROX_FAIL(wrongMsg);
    case EXCHANGE_OK: break;
    }
    return reply.release();
}

void CXerox::SetLotokNum(unsigned tray) {
    CXeroxPacket request(tray, true);
    // The reply is only checked, and it is freed when the scope ends.
    std::unique_ptr<CPacket> reply(Exchange(request, WANT_STD_ANSWER, "SetLotokNum", "SetLotokNum"));
}

void CXerox::GetLotokNum(unsigned& tray) {
    CXeroxPacket request(XEROX_CMD_GET_TRAY);
    std::unique_ptr<CPacket> reply(Exchange(request, XEROX_ANS_TRAY, "GetLotokNum", "GetLotokNum"));
    // With a copier code as want, Exchange returns only a copier packet, so the static cast holds.
    tray = static_cast<CXeroxPacket*>(reply.get())->tray;
}

void CXerox::GetCopyState(XeroxState& state) {
    CXeroxPacket request(XEROX_CMD_GET_COPY_STATE);
    std::unique_ptr<CPacket> reply(Exchange(request, XEROX_ANS_STATE, "GetCopyState", "GetCopyState"));
    state = static_cast<CXeroxPacket*>(reply.get())->state;
}

void CXerox::GetPrintState(XeroxState& state) {
    CXeroxPacket request(XEROX_CMD_GET_PRINT_STATE);
    std::unique_ptr<CPacket> reply(
        Exchange(request, XEROX_ANS_PRINT_STATE, "GetPrintState", "GetPrintState"));
    state = static_cast<CXeroxPacket*>(reply.get())->state;
}

bool CXerox::IsInitDone() {
    CXeroxPacket request(XEROX_CMD_INIT_DONE);
    // The exchange failure keeps the board's historical spelling.
    std::unique_ptr<CPacket> reply(Exchange(request, XEROX_CMD_INIT_DONE, "ItInitDone", "IsInitDone"));
    return static_cast<CXeroxPacket*>(reply.get())->initDone;
}

void CXerox::Copy(unsigned count, unsigned scale, unsigned brightness, bool duplex) {
    CXeroxPacket request(count, scale, brightness, duplex);
    std::unique_ptr<CPacket> reply(Exchange(request, WANT_STD_ANSWER, "Copy", "Copy"));
    // The reply is freed before the long wait.
    reply.reset();
    // Computed in 64 bits and capped to the unsigned range, e.g. default timing with count 3 gives
    // 120000 + 3 x 10000 = 150000 ms.
    unsigned long long limit =
        timing.copyBaseMs + static_cast<unsigned long long>(timing.copyPerCopyMs) * count;
    WaitWhileCopying(limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned>(limit), "Copy");
}

void CXerox::CopySide2() {
    CXeroxPacket request(XEROX_CMD_COPY_SIDE2);
    std::unique_ptr<CPacket> reply(Exchange(request, WANT_STD_ANSWER, "Copy side 2", "Copy side 2"));
    reply.reset();
    WaitWhileCopying(timing.copySide2Ms, "Copy side 2");
}

void CXerox::WaitWhileCopying(unsigned limitMs, const char* failMsg) {
    auto start = std::chrono::steady_clock::now();
    XeroxState state;
    // Elapsed time is checked before each sleep and poll, so a limit of 0 throws at once; any
    // state other than 12, errors included, ends the wait.
    do {
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(limitMs))
            XEROX_FAIL(failMsg);
        mSleep(timing.pollMs);
        GetCopyState(state);
    } while (state == XEROX_COPYING);
}

void CXerox::CancelPrinting() {
    CXeroxPacket request(XEROX_CMD_CANCEL);
    std::unique_ptr<CPacket> reply(
        Exchange(request, WANT_STD_ANSWER, "Cancel printing", "Cancel printing"));
    reply.reset();
    unsigned budget = timing.cancelBudgetMs;
    for (;;) {
        mSleep(timing.pollMs);
        // The budget shrinks by pollMs and stops at 0, and reaching 0 returns without polling;
        // e.g. 15000 with 200 gives at most 74 polls.
        budget = budget > timing.pollMs ? budget - timing.pollMs : 0;
        if (budget == 0) return;
        XeroxState state;
        GetCopyState(state);
        if (state == XEROX_READY) return;
    }
}
