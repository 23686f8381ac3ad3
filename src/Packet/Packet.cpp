/*
 * Serializes and parses the packet envelope and the two general packets, and turns each reply of
 * the board link into a heap object chosen by its type byte. Exchange sends the request's 64
 * bytes, collects the reply into a zeroed array and hands it to FormAnswer. FormAnswer builds a
 * fixed class for types 1 and 5 and uses a constructor from the registration table for types 2 to
 * 4. That table is process-wide state filled by SetFormer; its atomic slots keep registration and
 * dispatch free of a data race on the pointer.
 */
#include "Packet/Packet.h"

#include <atomic>
#include <cstring>
#include <memory>

namespace {

// Constructors of the device packet classes, indexed by type; empty until
// the device area registers.
std::atomic<CPacketMasterDispatcher::Former> formers[PT_BOARD + 1];

// Offset 0 of every packet holds the type byte.
const int BOARD_RESULT_OFFSET = 1;
const int BOARD_VERSION_OFFSET = 2;

// Parses bytes into packet and stores it in the slot; a packet that fails
// to parse is released and the slot left as it was.
void storeParsed(std::unique_ptr<CPacket> packet, CPacket** answer, const uint8_t* bytes) {
    packet->ParsePacket(bytes);
    *answer = packet.release();
}

void formRegistered(PacketType type, CPacket** answer, const uint8_t* bytes) {
    // A null slot means the device area has not registered yet, so *answer is never written.
    const CPacketMasterDispatcher::Former make = formers[type].load();
    if (make != nullptr)
        storeParsed(std::unique_ptr<CPacket>(make()), answer, bytes);
}

}  // namespace

CPacket::CPacket(int packetType) : type(packetType), buffer(PACKET_SIZE) {}

uint8_t* CPacket::GetRawData() {
    // Clearing first lets the same packet be serialized again; the type byte always lands at
    // offset 0 and the body follows it.
    buffer.Clear();
    buffer.AddByte(uint8_t(type));
    return GetRawAppData();
}

void CPacket::ParsePacket(const uint8_t* bytes) {
    // Rewinding before the copy makes GetByte take the type from offset 0, so ParseAppPacket reads
    // on from offset 1.
    buffer.position = 0;
    std::memcpy(buffer.buf, bytes, PACKET_SIZE);
    type = buffer.GetByte();
    ParseAppPacket();
}

CStandartAnswerPacket::CStandartAnswerPacket(uint8_t res) : CPacket(PT_STD_ANSWER), result(res) {}

uint8_t* CStandartAnswerPacket::GetRawAppData() {
    buffer.AddByte(result);
    return buffer.buf;
}

void CStandartAnswerPacket::ParseAppPacket() { result = buffer.GetByte(); }

CBoardPacket::CBoardPacket(int res) : CPacket(PT_BOARD), result(res) {}

uint8_t* CBoardPacket::GetRawAppData() {
    buffer.AddByte(uint8_t(result));
    return buffer.buf;
}

void CBoardPacket::ParseAppPacket() {
    // Reads by fixed offset, not through the buffer cursor, so the type byte already consumed does
    // not shift the fields; the version text is at most 64 - 2 = 62 characters.
    result = buffer.buf[BOARD_RESULT_OFFSET];
    const char* text = reinterpret_cast<const char*>(buffer.buf + BOARD_VERSION_OFFSET);
    // A text without its zero byte ends with the packet.
    version.assign(text, strnlen(text, size_t(PACKET_SIZE - BOARD_VERSION_OFFSET)));
}

CPacketMasterDispatcher::CPacketMasterDispatcher(CUsbProtocol& connection) : link(connection) {}

void CPacketMasterDispatcher::Exchange(CPacket* request, CPacket** answer) {
    if (request == nullptr || answer == nullptr)
        return;
    uint8_t* raw = request->GetRawData();
    // Zero-filled, so bytes beyond a short answer read as 0.
    uint8_t received[PACKET_SIZE] = {};
    // Starts as the capacity of received; FormAnswer always reads all 64 bytes, whatever length
    // comes back.
    uint16_t receivedLen = PACKET_SIZE;
    link.ExchangePacket(raw, PACKET_SIZE, received, &receivedLen);
    // A link exception propagates before this point, leaving *answer untouched.
    FormAnswer(received, answer);
}

void CPacketMasterDispatcher::FormAnswer(const uint8_t* bytes, CPacket** answer) {
    switch (bytes[0]) {
    case PT_STD_ANSWER: FormStdPacket(answer, bytes); break;
    case PT_COUNTER: FormCounterPacket(answer, bytes); break;
    case PT_MDB: FormMdbPacket(answer, bytes); break;
    case PT_XEROX: FormXeroxPacket(answer, bytes); break;
    case PT_BOARD: FormBoardPacket(answer, bytes); break;
    default: break;   // unknown type: no answer object
    }
}

void CPacketMasterDispatcher::FormStdPacket(CPacket** answer, const uint8_t* bytes) {
    storeParsed(std::make_unique<CStandartAnswerPacket>(), answer, bytes);
}

void CPacketMasterDispatcher::FormCounterPacket(CPacket** answer, const uint8_t* bytes) {
    formRegistered(PT_COUNTER, answer, bytes);
}

void CPacketMasterDispatcher::FormMdbPacket(CPacket** answer, const uint8_t* bytes) {
    formRegistered(PT_MDB, answer, bytes);
}

void CPacketMasterDispatcher::FormXeroxPacket(CPacket** answer, const uint8_t* bytes) {
    formRegistered(PT_XEROX, answer, bytes);
}

void CPacketMasterDispatcher::FormBoardPacket(CPacket** answer, const uint8_t* bytes) {
    storeParsed(std::make_unique<CBoardPacket>(), answer, bytes);
}

void CPacketMasterDispatcher::SetFormer(PacketType type, Former make) {
    // Types 1 and 5 are built directly by FormStdPacket and FormBoardPacket, so their slots are
    // never written.
    if (type == PT_COUNTER || type == PT_MDB || type == PT_XEROX)
        formers[type].store(make);
}
