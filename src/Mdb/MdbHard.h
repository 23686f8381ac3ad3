#pragma once
// The payment devices on the board's MDB bus.  Each operation is one
// request and one reply through a packet dispatcher (GiveChange: a start
// and then status polls).  Any failure throws the operation's exception
// of MdbIface.h.

#include <cstdint>

#include "Mdb/MdbIface.h"
#include "Packet/Packet.h"

// Command and reply codes of the MDB packet.
enum MdbCmds : uint8_t {
    MDB_CMD_LOCK = 1,                // -> standard answer
    MDB_CMD_UNLOCK = 2,              // -> standard answer
    MDB_CMD_GET_MONEY = 3,           // -> MDB_ANS_MONEY
    MDB_CMD_BILL_LOCK_VALUE = 4,     // -> standard answer
    MDB_CMD_GET_BILL_FULL = 5,       // -> MDB_ANS_BILL_FULL
    MDB_CMD_GET_BILL_STATE = 6,      // -> MDB_ANS_BILL_STATE
    MDB_CMD_GET_COIN_STATE = 7,      // -> MDB_ANS_COIN_STATE
    MDB_CMD_GIVE_CHANGE = 8,         // -> standard answer, pay-out starts
    MDB_CMD_GET_CHANGE_STATUS = 9,   // -> MDB_ANS_CHANGE_STATUS
    MDB_CMD_GET_CHANGE = 10,         // -> MDB_ANS_CHANGE
    MDB_ANS_MONEY = 11,
    MDB_ANS_BILL_FULL = 12,
    MDB_ANS_BILL_STATE = 13,
    MDB_ANS_COIN_STATE = 14,
    MDB_ANS_CHANGE_STATUS = 15,
    MDB_ANS_CHANGE = 16,
};

// Application packet type 3.  Every request and reply carries the same
// 49-byte body behind the type byte (little-endian):
//   0 cmd | 1 billCount | 5 cashboxCoinCount | 9 tubeCoinCount | 13 total
//   17 billSum | 21 cashboxCoinSum | 25 tubeCoinSum | 29 billFull
//   30 billState | 31 coinState | 32 lockValue | 36 changeAmount
//   40 changeDone | 41 changeSum | 45 changeCount
class CMdbPacket : public CPacket {
public:
    // A request without payload (code 0: the empty object to parse into).
    explicit CMdbPacket(MdbCmds cmd);
    // give: code 8 with changeAmount = value; else code 4 with lockValue.
    CMdbPacket(unsigned value, bool give);
    // Reply builders for a peer playing the board.
    explicit CMdbPacket(const MdbCounters& counters);  // code 11
    explicit CMdbPacket(bool billFull);                // code 12
    explicit CMdbPacket(BillStates state);             // code 13
    explicit CMdbPacket(CoinStates state);             // code 14
    // Always code 16, whatever cmd says.
    CMdbPacket(MdbCmds cmd, unsigned sum, unsigned count);

    uint8_t* GetRawAppData() override;
    void ParseAppPacket() override;

    MdbCmds cmd;
    MdbCounters counters;
    bool billFull;
    BillStates billState;
    CoinStates coinState;
    uint32_t lockValue;
    uint32_t changeAmount;   // request 8: to pay; reply 15: paid so far
    bool changeDone;         // reply 15: pay-out finished
    uint32_t changeSum;      // reply 16
    uint32_t changeCount;    // reply 16
};

class CMdbHard : public CMdbIface {
public:
    // The waits of the pay-out.  The defaults are the production values;
    // tests shorten them.
    struct Timing {
        unsigned statusPollMs = 100;     // between change status polls
        // A changer that never reports done must not hang the kiosk: the
        // pay-out gives up after this long with MdbChangeException.
        unsigned changeLimitMs = 120000;
    };

    // Talks through disp (the program passes pDisp).
    explicit CMdbHard(CPacketMasterDispatcher& disp = pDisp);
    CMdbHard(CPacketMasterDispatcher& disp, const Timing& timing);

    void Lock() override;
    void UnLock() override;
    void GetAcceptedMoney(MdbCounters& out) override;
    void BillSetLockValue(unsigned value) override;
    void GetBillFullFlag(bool& out) override;
    void GetBillState(BillStates& out) override;
    void GetCoinState(CoinStates& out) override;
    void GiveChange(unsigned amount, unsigned& given) override;
    void GetChange(unsigned& sum, unsigned& count) override;

private:
    CPacketMasterDispatcher& disp;
    Timing timing;
};
