#pragma once
// The copier behind the controller board.  Every operation is one request
// and one reply through a packet dispatcher, sometimes followed by polling
// the copy state.  CXerox keeps no state of its own; any failure of an
// exchange or a wrong reply throws XeroxException naming the operation.

#include <cstdint>

#include "Core/Exception.h"
#include "Packet/Packet.h"

Z7_DECLARE_EXCEPTION(XeroxException, "Xerox error!");

// The copier state as the board reports it (one byte on the wire).  Values
// not listed here are passed through unchanged.
enum XeroxState : unsigned {
    XEROX_READY = 0,                 // idle and ready; a finished job ends here
    XEROX_NOT_CONNECTED = 2,         // the board has no connection to the copier
    XEROX_SOFT_ERR = 3,              // copier software failure
    XEROX_COPYING = 12,              // a copy job is running
    XEROX_PRINTING = 18,             // printing a document of the print driver
    XEROX_NO_PAPER = 24,
    XEROX_NO_TONER = 25,
    XEROX_NO_DRUM = 26,              // drum at end of life
    XEROX_RX_TRAY_FULL = 27,         // output tray full
    XEROX_PAPER_JAM_FIRST = 28,
    XEROX_PAPER_JAM_LAST = 33,
    XEROX_DOOR_OPEN = 34,
    XEROX_NO_CART = 35,
    XEROX_NON_ORIGINAL_CART = 36,
    XEROX_HARD_ERR_FIRST = 37,
    XEROX_HARD_ERR_LAST = 55,
    XEROX_INSTALL_CARTRIDGE = 56,
};

// Command and reply codes of the copier packet.
enum XeroxCommands : unsigned {
    XEROX_CMD_GET_COPY_STATE = 1,    // -> XEROX_ANS_STATE
    XEROX_ANS_STATE = 2,
    XEROX_CMD_SET_TRAY = 3,          // -> standard answer
    XEROX_CMD_GET_TRAY = 4,          // -> XEROX_ANS_TRAY
    XEROX_ANS_TRAY = 5,
    XEROX_CMD_COPY = 6,              // -> standard answer
    XEROX_CMD_COPY_SIDE2 = 7,        // -> standard answer
    XEROX_CMD_GET_PRINT_STATE = 8,   // -> XEROX_ANS_PRINT_STATE
    XEROX_ANS_PRINT_STATE = 9,
    XEROX_CMD_INIT_DONE = 10,        // request and reply
    XEROX_CMD_CANCEL = 11,           // -> standard answer
};

// Application packet type 4.  Body behind the type byte, little-endian:
// cmd(1) state(1) tray(4) brightness(4) scale(4) count(4) duplex(1)
// initDone(1).  Requests leave initDone 0.
class CXeroxPacket : public CPacket {
public:
    // Code 1 (also the empty object the dispatcher parses into).
    CXeroxPacket();
    // A request without payload.
    explicit CXeroxPacket(XeroxCommands cmd);
    // set: code 3 (set tray), else code 5 (tray reply); tray filled either way.
    CXeroxPacket(unsigned tray, bool set);
    // Code 6 with the copy parameters.
    CXeroxPacket(unsigned count, unsigned scale, unsigned brightness, bool duplex);
    // Code 2 with state: a reply builder for a peer playing the board.
    explicit CXeroxPacket(XeroxState state);

    uint8_t* GetRawAppData() override;
    void ParseAppPacket() override;

    XeroxState state;
    XeroxCommands cmd;
    uint32_t tray;
    uint32_t count;
    uint32_t scale;
    uint32_t brightness;
    bool duplex;
    bool initDone;
};

class CXerox {
public:
    // The waits of the copier.  The defaults are the production values;
    // tests shorten them.
    struct Timing {
        unsigned pollMs = 200;              // between copy-state polls
        unsigned cancelBudgetMs = 15000;    // CancelPrinting waits this long for state 0
        // A copier stuck in the copying state must not hang the kiosk: Copy
        // gives up after base + count x per copy, CopySide2 after its own
        // limit, both with their XeroxException.
        unsigned copyBaseMs = 120000;
        unsigned copyPerCopyMs = 10000;
        unsigned copySide2Ms = 600000;
    };

    // Talks through disp (the program passes pDisp).
    explicit CXerox(CPacketMasterDispatcher& disp = pDisp);
    CXerox(CPacketMasterDispatcher& disp, const Timing& timing);

    // Selects the paper tray (1 or 2).
    void SetLotokNum(unsigned tray);
    // Reads the selected paper tray.
    void GetLotokNum(unsigned& tray);
    // Reads the copy state.
    void GetCopyState(XeroxState& state);
    // Reads the print state (18 while printing, 0 idle).
    void GetPrintState(XeroxState& state);
    // Whether the copier has finished its start-up.
    bool IsInitDone();
    // Starts a copy job and returns once the copy state has left 12 (the
    // caller reads the state again for the outcome).  Arguments unchecked.
    void Copy(unsigned count, unsigned scale, unsigned brightness, bool duplex);
    // Copies the second side and returns once the copy state has left 12.
    void CopySide2();
    // Cancels and waits up to the cancel budget for copy state 0; running
    // out of the budget is not an error.
    void CancelPrinting();

private:
    // Sends request; returns the reply if it is a standard answer with
    // result 1 or a copier packet of code want (else throws with message).
    CPacket* Exchange(CPacket& request, int want, const char* failMsg, const char* wrongMsg);
    void WaitWhileCopying(unsigned limitMs, const char* failMsg);

    CPacketMasterDispatcher& disp;
    Timing timing;
};

// The spare copier object of the copy job, over the program's pDisp.
extern CXerox xeroxMod;
