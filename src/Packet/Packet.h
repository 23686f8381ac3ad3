#pragma once
// Application packets: fixed 64-byte records, type byte first, fields
// little-endian through CBuffer.  Each device has its own CPacket subclass;
// this file holds the envelope, the two general packets and the dispatcher
// that sends a request and builds the answer object its type byte names.
//
// Ownership: request packets belong to the caller; answer packets are
// allocated by the dispatcher and released by the caller (hold them in a
// std::unique_ptr<CPacket>).  Answers are released through CPacket
// pointers, so the destructor is virtual.

#include <cstdint>
#include <memory>
#include <string>

#include "UsbProtocol/UsbProtocol.h"
#include "Utils/SerializeBuffer.h"

// First byte of every packet.
enum PacketType {
    PT_STD_ANSWER = 1,   // CStandartAnswerPacket
    PT_COUNTER = 2,      // CCounterPacket (counters)
    PT_MDB = 3,          // CMdbPacket (payment devices)
    PT_XEROX = 4,        // CXeroxPacket (copier)
    PT_BOARD = 5,        // CBoardPacket
};

// Size of every packet on the link.
const int PACKET_SIZE = 64;

class CPacket {
public:
    explicit CPacket(int type);
    virtual ~CPacket() = default;

    // Zero-fills the buffer, writes the type byte, then the body; returns
    // the 64 bytes.
    uint8_t* GetRawData();
    // Copies 64 bytes in, reads the type byte, then the body.
    void ParsePacket(const uint8_t* bytes);

    // Appends the body to the buffer; returns the storage.
    virtual uint8_t* GetRawAppData() = 0;
    // Reads the body from the buffer.
    virtual void ParseAppPacket() = 0;

    int type;
    CBuffer buffer;
};

// Type 1: the board's plain acknowledgement; result 1 means carried out.
class CStandartAnswerPacket : public CPacket {
public:
    explicit CStandartAnswerPacket(uint8_t result = 0);
    uint8_t* GetRawAppData() override;
    void ParseAppPacket() override;

    uint8_t result;
};

// Type 5: board version.  Request body: result 0.  Answer: result at
// offset 1 (0 = success), version text from offset 2 up to the first zero.
class CBoardPacket : public CPacket {
public:
    explicit CBoardPacket(int result = 0);
    uint8_t* GetRawAppData() override;
    void ParseAppPacket() override;

    int result;
    std::string version;
};

// Sends requests and builds the answer object that the answer's type byte
// names; the answer slot stays unchanged for an unknown type.  The device
// areas (counters, payment, copier) register the constructor of their packet
// class with SetFormer, so this area needs none of their headers.
class CPacketMasterDispatcher {
public:
    // Makes a fresh, unparsed packet of one device class.
    typedef CPacket* (*Former)();

    // The dispatcher talks over link; the default is the program's
    // connection, which only the program links.
    explicit CPacketMasterDispatcher(CUsbProtocol& link = usbProtocol);

    // Sends request (all 64 bytes) and stores a new answer object in
    // *answer, or leaves it unchanged for an unknown type.  Null arguments:
    // nothing happens.  Throws CUsbProtocolException, SerializeBufferException.
    void Exchange(CPacket* request, CPacket** answer);

    // Turns 64 answer bytes into an object by byte 0 (no exchange).
    static void FormAnswer(const uint8_t* bytes, CPacket** answer);

    static void FormStdPacket(CPacket** answer, const uint8_t* bytes);
    static void FormCounterPacket(CPacket** answer, const uint8_t* bytes);
    static void FormMdbPacket(CPacket** answer, const uint8_t* bytes);
    static void FormXeroxPacket(CPacket** answer, const uint8_t* bytes);
    static void FormBoardPacket(CPacket** answer, const uint8_t* bytes);

    // Registers the packet class of type PT_COUNTER, PT_MDB or PT_XEROX
    // (other types are fixed here and ignored).  A device class calls it in
    // its constructor, before its first exchange; until then answers of that
    // type give no object.
    static void SetFormer(PacketType type, Former make);

    CUsbProtocol& link;
};

// The program's dispatcher over usbProtocol (z7link_wiring only).
extern CPacketMasterDispatcher pDisp;

// The board's "carried out" result in a standard answer.
const uint8_t STD_RESULT_OK = 1;
// A device operation that wants a standard answer rather than a reply code.
const int WANT_STD_ANSWER = -1;

// How an exchange that expects a particular answer came out.
enum ExchangeOutcome { EXCHANGE_OK, EXCHANGE_FAILED, EXCHANGE_WRONG_ANSWER };

// Sends request and keeps the answer in reply when it is the one wanted: a
// standard answer with result 1 (want == WANT_STD_ANSWER), or a packet of
// class Answer whose cmd is want.  Otherwise reply is left empty (any
// answer released) and the outcome tells whether the exchange itself failed.
template <class Answer>
ExchangeOutcome ExchangeExpecting(CPacketMasterDispatcher& disp, CPacket& request, int want,
                                  std::unique_ptr<CPacket>& reply) {
    reply.reset();
    CPacket* raw = nullptr;
    try {
        disp.Exchange(&request, &raw);
    } catch (...) {
        return EXCHANGE_FAILED;
    }
    std::unique_ptr<CPacket> answer(raw);
    bool right;
    if (want == WANT_STD_ANSWER) {
        auto* std = dynamic_cast<CStandartAnswerPacket*>(answer.get());
        right = std != nullptr && std->result == STD_RESULT_OK;
    } else {
        auto* device = dynamic_cast<Answer*>(answer.get());
        right = device != nullptr && static_cast<int>(device->cmd) == want;
    }
    if (!right) return EXCHANGE_WRONG_ANSWER;
    reply = std::move(answer);
    return EXCHANGE_OK;
}
