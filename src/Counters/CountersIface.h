#pragma once
// One persistent counter of the kiosk's accounting.  The counter caches its
// value; every change is written to the backing store at once (update()).
// CCounterIface holds the rules (resettable, decrementable, reset value);
// CCounterHard keeps the value on the controller board.

#include <cstdint>

#include "Core/Exception.h"

Z7_DECLARE_EXCEPTION(CounterReadException, "Can't read counter from board!");
Z7_DECLARE_EXCEPTION(CounterUpdateException, "Can't update counter!");
Z7_DECLARE_EXCEPTION(CounterNonResetableException, "Counter is non-resetable!");
Z7_DECLARE_EXCEPTION(CounterNonDecrementableException, "Counter is non-decrementable!");

// The board's counters; the value is the counter's number on the board.
enum CounterDesc : uint8_t {
    COUNTER_0 = 0, COUNTER_1, COUNTER_2, COUNTER_3, COUNTER_4, COUNTER_5, COUNTER_6,
    COUNTER_7, COUNTER_8, COUNTER_9, COUNTER_10, COUNTER_11, COUNTER_12, COUNTER_13,
    COUNTER_14, COUNTER_15, COUNTER_16, COUNTER_17, COUNTER_18,
};

// How many counters the board keeps.
const int COUNTER_COUNT = 19;

// Counter packet commands.
enum CounterCommands : uint8_t {
    CounterRead = 1,    // ask for a value; echoed in the answer
    CounterWrite = 2,   // store a value
};

class CCounterIface {
public:
    CCounterIface(CounterDesc desc, bool resetable, bool decrementable, unsigned int resetValue);
    virtual ~CCounterIface() = default;

    // Stores value on the backing store (nothing here).
    virtual void update() {}
    // Loads value from the backing store (nothing here).
    virtual void read() {}

    // The cached value; never touches the backing store.
    unsigned Get();
    // value += n (modulo 2^32), then update().
    void Inc(unsigned n);
    // value -= n, never below 0, then update(); throws
    // CounterNonDecrementableException (changing nothing) when not allowed.
    void Dec(unsigned n);
    // value = resetValue, then update(); throws
    // CounterNonResetableException (changing nothing) when not allowed.
    void Reset();

    CounterDesc desc;
    bool resetable;
    bool decrementable;
    uint32_t value;
    uint32_t resetValue;
};
