/*
 * Manages one board connection over the serial and framing layers and turns their integer result
 * codes into CUsbProtocolException. The constructor runs ConnectToBoard and swallows any failure,
 * leaving boardConnected false. ExchangePacket checks the connection and arguments under the
 * exchange mutex, then calls SendPacket and ReceivePacket; any failure of either clears
 * boardConnected, and that ends all later exchanges. ReceivePacket polls for one frame in fixed
 * slots of the steady clock. GetBoardVersion runs through a CPacketMasterDispatcher over this
 * object and reduces every failure to "unknown".
 */
#include "UsbProtocol/UsbProtocol.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "Packet/Packet.h"
#include "debug.h"
#include "usb_protocol.h"

namespace {

// Pause between readiness checks of the serial layer at connect.
const unsigned CONFIGURE_POLL_MS = 100;

const char* const UNKNOWN_VERSION = "unknown";

// The steady clock keeps slot ends fixed even when the wall clock is changed.
typedef std::chrono::steady_clock Clock;

// Holds the exchange mutex for one scope, so every path unlocks.
class ExchangeLock {
public:
    explicit ExchangeLock(pthread_mutex_t& m) : mutex(m) { pthread_mutex_lock(&mutex); }
    ~ExchangeLock() { pthread_mutex_unlock(&mutex); }
    ExchangeLock(const ExchangeLock&) = delete;
    ExchangeLock& operator=(const ExchangeLock&) = delete;

private:
    pthread_mutex_t& mutex;
};

// One progress line of GetBoardVersion, at once.
void trace(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// The remaining time is truncated to whole milliseconds; a deadline already passed returns at
// once.
void sleepUntil(Clock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    if (left > 0)
        mSleep(unsigned(left));
}

}  // namespace

#define THROW_LINK(code) throw CUsbProtocolException(__FILE__, __LINE__, (code))

CUsbProtocolException::CUsbProtocolException(const std::string& file, int line, int errorCode)
    : CException(file, line, ""), code(errorCode) {}

// Codes outside the listed set fall through to the formatted text, e.g. -9 gives "unknown code
// -9"; 32 bytes hold that text for any int.
std::string CUsbProtocolException::GetStdMsg() {
    switch (code) {
    case ERR_OK: return "ERR_OK";
    case ERR_BUFFER_OVERRUN: return "ERR_BUFFER_OVERRUN";
    case ERR_INVALID_ARG: return "ERR_INVALID_ARG";
    case ERR_EOF: return "ERR_EOF";
    case ERR_UNKNOWN: return "ERR_UNKNOWN";
    case ERR_NOT_READY: return "ERR_NOT_READY";
    case ERR_NOT_IMPLEMENTED: return "ERR_NOT_IMPLEMENTED";
    case ERR_LOW_MEM: return "ERR_LOW_MEM";
    default: break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "unknown code %d", code);
    return text;
}

// Splits the milliseconds for timespec, e.g. 1250 ms becomes 1 s and 250000000 ns.
int mSleep(unsigned ms) {
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    return nanosleep(&ts, nullptr);
}

CUsbProtocol::CUsbProtocol(const std::string& path) : CUsbProtocol(path, Timing()) {}

CUsbProtocol::CUsbProtocol(const std::string& path, const Timing& waits)
    : protocol(nullptr), serial(nullptr), devicePath(path), boardConnected(false), timing(waits) {
    // The mutex is initialised before connecting, so it exists whatever ConnectToBoard does and
    // the destructor can always destroy it.
    pthread_mutex_init(&exchangeMutex, nullptr);
    // Any exception leaves boardConnected false, so every later ExchangePacket throws
    // ERR_NOT_READY.
    try {
        ConnectToBoard();
        boardConnected = true;
    } catch (...) {
        boardConnected = false;
    }
}

CUsbProtocol::~CUsbProtocol() {
    if (protocol != nullptr)
        usb_protocol_free(protocol);
    if (serial != nullptr)
        usb_serial_free(serial);
    pthread_mutex_destroy(&exchangeMutex);
}

void CUsbProtocol::ConnectToBoard() {
    const int started = usb_serial_startup();
    if (started != 0)
        THROW_LINK(started);
    // Waits with no limit until the serial layer reports itself configured.
    while (usb_serial_is_configured() == 0)
        mSleep(CONFIGURE_POLL_MS);
    serial = usb_serial_alloc(devicePath.c_str());
    if (serial == nullptr)
        THROW_LINK(ERR_NOT_READY);
    protocol = usb_protocol_alloc(serial);
    if (protocol == nullptr)
        THROW_LINK(ERR_NOT_READY);
    // Both results are summed, so success needs the sum to be 0; on failure both objects are freed
    // and nulled so the destructor does not free them again, and the sum is thrown, e.g. a = 0, b
    // = -3 throws -3.
    const int a = usb_protocol_push_eof(protocol);
    const int b = usb_protocol_flush_input_after(protocol, int(timing.flushWaitMs));
    if (a + b == 0)
        return;
    usb_protocol_free(protocol);
    usb_serial_free(serial);
    protocol = nullptr;
    serial = nullptr;
    THROW_LINK(a + b);
}

int CUsbProtocol::SendPacket(uint8_t* data, uint16_t len) {
    // A negative result is thrown as its code; any other value is returned as the count written.
    const int r = usb_protocol_write(protocol, data, len);
    if (r < 0)
        THROW_LINK(r);
    return r;
}

// Receive slots: instead of sleeping each slot out blindly, wait for the
// device to become readable within the slot and read again at once.  The
// slots are fixed on the clock from the start, so bytes that never make a
// frame can neither end the wait early nor stretch it.
void CUsbProtocol::ReceivePacket(uint8_t* data, uint16_t* len) {
    // The capacity is saved before *len is overwritten with the byte count.
    const int capacity = *len;
    // Reading into a local frame of the maximum size keeps the framing layer from writing past a
    // smaller caller area.
    uint8_t frame[USB_PROTOCOL_MAX_DATA_LENGTH];
    int r = 0;
    const Clock::time_point start = Clock::now();
    for (unsigned slot = 1; slot <= timing.slots; slot++) {
        // Each slot ends at start + slot x slotMs, e.g. slotMs 50 and slot 3 give start + 150 ms;
        // the 64-bit product cannot overflow.
        const Clock::time_point slotEnd = start + std::chrono::milliseconds(uint64_t(slot) * timing.slotMs);
        for (;;) {
            r = usb_protocol_read(protocol, frame, sizeof frame);
            if (r > 0) {
                // A frame larger than the caller's area is a failure, not
                // the fatal assertion of the framing layer.
                if (r > capacity)
                    THROW_LINK(ERR_BUFFER_OVERRUN);
                for (int i = 0; i < r; i++)
                    data[i] = frame[i];
                *len = uint16_t(r);
                return;
            }
            // Rounding up lets a fraction of a millisecond still count as time to wait.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(slotEnd - Clock::now()).count();
            if (left <= 0)
                break;
            if (r < 0) {   // a failing device: wait the slot out as before
                sleepUntil(slotEnd);
                break;
            }
            // A timeout or an error of the wait ends this slot; the next slot reads again first.
            if (usb_serial_wait_readable(serial, int(left)) != 1)
                break;
        }
    }
    *len = 0;
    // A negative code from the last read is thrown; a last read of 0 gives ERR_NOT_READY, after
    // about 5 s with the default timing.
    THROW_LINK(r != 0 ? r : ERR_NOT_READY);
}

void CUsbProtocol::ExchangePacket(uint8_t* request, uint16_t requestLen, uint8_t* answer, uint16_t* answerLen) {
    // The lock is held through the whole receive wait, so concurrent callers queue behind the
    // current exchange.
    ExchangeLock lock(exchangeMutex);
    if (!boardConnected || protocol == nullptr)
        THROW_LINK(ERR_NOT_READY);
    if (request == nullptr || requestLen == 0 || requestLen > USB_PROTOCOL_MAX_DATA_LENGTH)
        THROW_LINK(ERR_INVALID_ARG);
    if (answer == nullptr || answerLen == nullptr || *answerLen == 0)
        THROW_LINK(ERR_INVALID_ARG);
    // Every failure here, ERR_BUFFER_OVERRUN included, is reported as ERR_NOT_READY and leaves the
    // board lost for good.
    try {
        SendPacket(request, requestLen);
        ReceivePacket(answer, answerLen);
    } catch (...) {
        boardConnected = false;
        THROW_LINK(ERR_NOT_READY);
    }
}

bool CUsbProtocol::IsBoardConnected() { return boardConnected; }

std::string CUsbProtocol::GetBoardVersion() {
    trace("CUsbProtocol::getBoardVersion");
    CPacketMasterDispatcher dispatcher(*this);
    CBoardPacket request(0);
    CPacket* received = nullptr;
    trace("CUsbProtocol::Exchange");
    try {
        dispatcher.Exchange(&request, &received);
    } catch (...) {
        trace("CUsbProtocol::exception!");
        return UNKNOWN_VERSION;
    }
    // The answer is owned only once the exchange has succeeded, and is freed on every return path
    // below.
    std::unique_ptr<CPacket> answer(received);
    trace("CUsbProtocol::cast");
    // An answer of another packet type gives "unknown" rather than a bad cast.
    CBoardPacket* board = dynamic_cast<CBoardPacket*>(answer.get());
    if (board == nullptr)
        return UNKNOWN_VERSION;
    if (board->result != 0) {
        trace("CUsbProtocol::command error!");
        return UNKNOWN_VERSION;
    }
    trace("CUsbProtocol::ok");
    return board->version;
}
