/*
 * Applies the counter rules to the cached value and passes each change that succeeds to the
 * virtual update(), which the base class leaves empty.
 */
#include "Counters/CountersIface.h"

CCounterIface::CCounterIface(CounterDesc desc_, bool resetable_, bool decrementable_,
                             unsigned int resetValue_)
    : desc(desc_), resetable(resetable_), decrementable(decrementable_), value(0),
      resetValue(resetValue_) {}

unsigned CCounterIface::Get() { return value; }

void CCounterIface::Inc(unsigned n) {
    value += n;
    update();
}

void CCounterIface::Dec(unsigned n) {
    if (!decrementable) Z7_THROW(CounterNonDecrementableException, "");
    // Clamps at 0 rather than wrapping: value 3 with Dec(5) gives 0.
    value = value > n ? value - n : 0;
    update();
}

void CCounterIface::Reset() {
    if (!resetable) Z7_THROW(CounterNonResetableException, "");
    value = resetValue;
    update();
}
