/*
 * Serialises board counters into counter packets and keeps a CCounterHard's cached value in step
 * with the board. The constructor reads the value once, and each change writes the whole value
 * back, each time as one request and reply through the dispatcher.
 */
#include "Counters/CountersHard.h"

#include <memory>

namespace {

// Returns a new counter packet on the heap for the dispatcher; ParseAppPacket overwrites all three
// fields set here.
CPacket* makeCounterPacket() { return new CCounterPacket(COUNTER_0, 0, CounterRead); }

// The dispatcher builds counter answers through this class.
struct FormerRegistration {
    // Runs during static initialisation of this file, before main; its order relative to other
    // files' static objects is not fixed by the language.
    FormerRegistration() { CPacketMasterDispatcher::SetFormer(PT_COUNTER, makeCounterPacket); }
} registration;

}  // namespace

CCounterPacket::CCounterPacket(CounterDesc desc_, unsigned int value_, CounterCommands command_)
    : CPacket(PT_COUNTER), desc(desc_), command(command_), value(value_) {}

uint8_t* CCounterPacket::GetRawAppData() {
    // The field order desc, command, value must match ParseAppPacket and the board's layout; value
    // goes out as four bytes.
    buffer.AddByte(desc);
    buffer.AddByte(command);
    buffer.AddDWord(value);
    return buffer.buf;
}

void CCounterPacket::ParseAppPacket() {
    // Reads in the order GetRawAppData writes.
    desc = static_cast<CounterDesc>(buffer.GetByte());
    command = static_cast<CounterCommands>(buffer.GetByte());
    value = buffer.GetDWord();
}

CCounterHard::CCounterHard(CounterDesc desc_, bool resetable_, bool decrementable_,
                           unsigned int resetValue_, CPacketMasterDispatcher& disp_)
    : CCounterIface(desc_, resetable_, decrementable_, resetValue_), disp(disp_) {
    try {
        // An absent or misbehaving board at start-up leaves the counter at 0 instead of failing
        // construction.
        read();
    } catch (...) {
        value = 0;
    }
}

void CCounterHard::read() {
    CCounterPacket request(desc, 0, CounterRead);
    CPacket* raw = nullptr;
    try {
        // Any failure of the exchange itself, whatever its type, is reported as
        // CounterReadException.
        disp.Exchange(&request, &raw);
    } catch (...) {
        Z7_THROW(CounterReadException, "");
    }
    // Owning the reply at once frees it on every path below, the throws included.
    std::unique_ptr<CPacket> reply(raw);
    // The answer's counter number is not compared: the board echoes ours.
    auto* answer = dynamic_cast<CCounterPacket*>(reply.get());
    // A reply that is not a counter packet, or that carries another command, is a failed read and
    // leaves value unchanged.
    if (answer == nullptr || answer->command != CounterRead) Z7_THROW(CounterReadException, "");
    value = answer->value;
}

void CCounterHard::update() {
    // Sends the cached value as it stands; Inc, Dec and Reset have already changed it, so a failed
    // write leaves the cache ahead of the board.
    CCounterPacket request(desc, value, CounterWrite);
    CPacket* raw = nullptr;
    try {
        disp.Exchange(&request, &raw);
    } catch (...) {
        Z7_THROW(CounterUpdateException, "");
    }
    std::unique_ptr<CPacket> reply(raw);
    // The board confirms a write with a standard answer, not a counter packet; only STD_RESULT_OK
    // is success.
    auto* answer = dynamic_cast<CStandartAnswerPacket*>(reply.get());
    if (answer == nullptr || answer->result != STD_RESULT_OK) Z7_THROW(CounterUpdateException, "");
}
