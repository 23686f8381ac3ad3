// Answers: any 64 bytes through the dispatcher's answer forming, and
// through the parser of every packet class (the device classes register
// their packets with the dispatcher when their files are linked in).  An
// answer either becomes an object of the class its type byte names
// (released here), gives no object for an unknown type, or fails with
// SerializeBufferException and leaves nothing behind.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Counters/CountersHard.h"
#include "Mdb/MdbHard.h"
#include "Packet/Packet.h"
#include "Xerox/Xerox.h"

namespace {

void parseAs(CPacket&& p, const uint8_t* bytes) {
    try {
        p.ParsePacket(bytes);
    } catch (SerializeBufferException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t answer[PACKET_SIZE] = {};
    std::memcpy(answer, data, size < sizeof answer ? size : sizeof answer);
    CPacket* slot = nullptr;
    try {
        CPacketMasterDispatcher::FormAnswer(answer, &slot);
    } catch (SerializeBufferException&) {
        if (slot != nullptr)
            abort();   // a failed parse must not leave an object
    }
    std::unique_ptr<CPacket> owned(slot);
    if (slot != nullptr && slot->type != answer[0])
        abort();
    parseAs(CStandartAnswerPacket(), answer);
    parseAs(CBoardPacket(), answer);
    parseAs(CCounterPacket(CounterDesc(0), 0, CounterRead), answer);
    parseAs(CMdbPacket(MdbCmds(0)), answer);
    parseAs(CXeroxPacket(), answer);
    return 0;
}
