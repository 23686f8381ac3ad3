#pragma once
// A counter kept by the controller board: read at construction, written
// with every change, through counter packets and a packet dispatcher.

#include <cstdint>

#include "Counters/CountersIface.h"
#include "Packet/Packet.h"

// Application packet type 2, the same layout both ways:
// type(1) desc(1) command(1) value(4, little-endian), the rest zero.
class CCounterPacket : public CPacket {
public:
    CCounterPacket(CounterDesc desc, unsigned int value, CounterCommands command);

    uint8_t* GetRawAppData() override;
    void ParseAppPacket() override;

    CounterDesc desc;
    CounterCommands command;
    uint32_t value;
};

class CCounterHard : public CCounterIface {
public:
    // Reads the value through disp (the program passes pDisp); a failed
    // read leaves 0 and is swallowed, so construction never fails.
    CCounterHard(CounterDesc desc, bool resetable, bool decrementable, unsigned int resetValue,
                 CPacketMasterDispatcher& disp = pDisp);

    // Writes the cached value; throws CounterUpdateException.
    void update() override;
    // Loads the value; throws CounterReadException.
    void read() override;

private:
    CPacketMasterDispatcher& disp;
};
