// Answers: any 64 bytes through the dispatcher's answer forming, and
// through the parser of every packet class.  An answer either becomes an
// object of the class its type byte names (released here), gives no object
// for an unknown type, or fails with SerializeBufferException and leaves
// nothing behind.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Packet/Packet.h"

namespace {

// Stand-ins for the device packet classes, which register the same way:
// bodies of mixed fields, one of them reading up to the last byte.
template <PacketType Type, int Fields>
class CDevicePacket : public CPacket {
public:
    CDevicePacket() : CPacket(Type) {}
    uint8_t* GetRawAppData() override { return buffer.buf; }
    void ParseAppPacket() override {
        for (int i = 0; i < Fields; i++) {
            sum += buffer.GetByte();
            sum += buffer.GetDWord();
            sum += buffer.GetBool();
        }
    }
    uint32_t sum = 0;
};

template <class Packet>
CPacket* make() { return new Packet; }

const bool registered = [] {
    CPacketMasterDispatcher::SetFormer(PT_COUNTER, make<CDevicePacket<PT_COUNTER, 2>>);
    CPacketMasterDispatcher::SetFormer(PT_MDB, make<CDevicePacket<PT_MDB, 10>>);
    CPacketMasterDispatcher::SetFormer(PT_XEROX, make<CDevicePacket<PT_XEROX, 11>>);   // runs past 64
    return true;
}();

template <class Packet>
void parseAs(const uint8_t* bytes) {
    Packet p;
    try {
        p.ParsePacket(bytes);
    } catch (SerializeBufferException&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)registered;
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
    parseAs<CStandartAnswerPacket>(answer);
    parseAs<CBoardPacket>(answer);
    parseAs<CDevicePacket<PT_COUNTER, 2>>(answer);
    return 0;
}
