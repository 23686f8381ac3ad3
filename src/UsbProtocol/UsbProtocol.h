#pragma once
// CUsbProtocol: the board connection.  One object owns the serial device and
// the framing layer, connects once at construction and offers one blocking
// exchange: send one application packet, wait for the board's answer.
//
// Error policy: the procedural layer's integer result codes become
// CUsbProtocolException throws here and nowhere else.  A failed exchange
// marks the board lost for the life of the object (no reconnection).
//
// Wiring: the program's production connection is the global usbProtocol on
// "/dev/z7pcb-usb", defined in the z7link_wiring library that only the
// program links; tests and tools make their own CUsbProtocol on their own
// device, so nothing but the program ever opens the board's node.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Core/Exception.h"

struct usb_protocol;
struct usb_serial;

// A board-link result code (0 .. -7, see debug.h) thrown as an exception.
class CUsbProtocolException : public CException {
public:
    CUsbProtocolException(const std::string& file, int line, int code);
    // The code's name ("ERR_NOT_READY"), or "unknown code %d".
    std::string GetStdMsg() override;

    int code;
};

// Sleeps ms milliseconds with one nanosleep; an interrupted sleep is not
// resumed.  Returns nanosleep's result.
int mSleep(unsigned ms);

class CUsbProtocol {
public:
    // The waits of the connection.  The defaults are the production values;
    // tests shorten them so a silent board costs milliseconds, not seconds.
    struct Timing {
        unsigned slotMs = 50;          // one receive slot
        unsigned slots = 100;          // slots before giving up (~5 s)
        unsigned flushWaitMs = 500;    // settle time before discarding input at connect
    };

    // Stores the path and connects; a failed connection only leaves the
    // object disconnected.  Never throws.
    explicit CUsbProtocol(const std::string& devicePath);
    CUsbProtocol(const std::string& devicePath, const Timing& timing);
    virtual ~CUsbProtocol();
    CUsbProtocol(const CUsbProtocol&) = delete;
    CUsbProtocol& operator=(const CUsbProtocol&) = delete;

    // Opens the device, sends a lone end mark and discards pending input.
    void ConnectToBoard();
    // Sends one frame carrying len (1..64) bytes; returns len.
    int SendPacket(uint8_t* data, uint16_t len);
    // Waits for one frame (up to slots x slotMs); *len: capacity in, bytes out.
    void ReceivePacket(uint8_t* data, uint16_t* len);
    // Sends the request and receives the answer atomically under the mutex;
    // a failed send or receive throws ERR_NOT_READY and loses the board.
    void ExchangePacket(uint8_t* request, uint16_t requestLen, uint8_t* answer, uint16_t* answerLen);
    // True while the board is connected and no exchange has failed.
    bool IsBoardConnected();
    // The board's version text, or "unknown" on any failure.
    std::string GetBoardVersion();

private:
    pthread_mutex_t exchangeMutex;
    usb_protocol* protocol;
    usb_serial* serial;
    std::string devicePath;
    std::atomic<bool> boardConnected;   // read without the mutex
    Timing timing;
};

// The program's board connection on "/dev/z7pcb-usb" (z7link_wiring only).
extern CUsbProtocol usbProtocol;
