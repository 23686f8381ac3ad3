#pragma once
// The payment devices as the kiosk controller sees them: a coin changer
// (takes coins, pays change from its tubes) and a bill validator.  Money
// is an unsigned 32-bit count of kopecks everywhere.  CMdbHard drives the
// real devices through the board; the payment emulator implements the same
// interface without hardware.

#include <cstdint>

#include "Core/Exception.h"

Z7_DECLARE_EXCEPTION(MdbLockException, "Can't lock/ulock MDB devices!");
Z7_DECLARE_EXCEPTION(MdbCountersException, "Can't read counters!");
Z7_DECLARE_EXCEPTION(MdbStateException, "Can't get state!");
Z7_DECLARE_EXCEPTION(MdbChangeException, "Change error!");

// Money accepted since the previous report.
struct MdbCounters {
    uint32_t total = 0;              // all money accepted, notes and coins
    uint32_t billSum = 0;            // money accepted as bank notes
    uint32_t billCount = 0;          // number of bank notes
    uint32_t tubeCoinSum = 0;        // coin money kept in the payout tubes
    uint32_t cashboxCoinSum = 0;     // coin money that went to the cash box
    uint32_t tubeCoinCount = 0;      // coins kept in the payout tubes
    uint32_t cashboxCoinCount = 0;   // coins that went to the cash box

    // Sets all seven fields to 0.
    void reset();
};

// Coin changer state: 0 works, anything else does not.
enum CoinStates : uint8_t { COIN_OK = 0, COIN_ERROR = 1 };
// Bill validator state: 0 works, anything else does not.
enum BillStates : uint8_t { BILL_OK = 0, BILL_ERROR = 1 };

class CMdbIface {
public:
    // Stops accepting money on both devices.
    virtual void Lock() = 0;
    // Accepts money again.
    virtual void UnLock() = 0;
    // Money accepted since the previous call.
    virtual void GetAcceptedMoney(MdbCounters& out) = 0;
    // Sends a lock value (kopecks) to the bill validator side.
    virtual void BillSetLockValue(unsigned value) = 0;
    // Whether the bill validator reports itself full.
    virtual void GetBillFullFlag(bool& out) = 0;
    virtual void GetBillState(BillStates& out) = 0;
    virtual void GetCoinState(CoinStates& out) = 0;
    // Pays out change; blocks until the changer has finished.  given may be
    // less than amount when the tubes run short.
    virtual void GiveChange(unsigned amount, unsigned& given) = 0;
    // The change stock in the tubes: value in kopecks and number of coins.
    virtual void GetChange(unsigned& sum, unsigned& count) = 0;

protected:
    // The one instance lives for the whole process; nobody deletes it
    // through the interface.
    ~CMdbIface() = default;
};
