#pragma once
// A self-contained, blocking copy job: checks the parameters against the
// copier's limits, starts the copy and waits until the copier is ready.

#include "Core/Exception.h"
#include "Xerox/Xerox.h"

Z7_DECLARE_EXCEPTION(CopyParamException, "Copy param error!");
Z7_DECLARE_EXCEPTION(CopyXeroxStateException, "Xerox state unknown!");

class CCopy {
public:
    // The copier's limits, checked in this order.
    static const unsigned kMinCopies = 1;
    static const unsigned kMaxCopies = 1000;
    static const unsigned kMinScale = 60;     // percent
    static const unsigned kMaxScale = 400;    // percent
    static const unsigned kMaxBrightness = 4;

    struct Timing {
        unsigned pollMs = 500;   // between state readings while waiting
        // A copier that stays out of ready (no paper, jam...) must not hang
        // the caller: the wait gives up after this long with
        // CopyXeroxStateException.
        unsigned readyLimitMs = 600000;
    };

    // Copies through xerox (the program passes xeroxMod).
    explicit CCopy(CXerox& xerox = xeroxMod);
    CCopy(CXerox& xerox, const Timing& timing);

    // Checks (CopyParamException "numCopies", "Scale", "Brightness", before
    // anything is sent), copies, and returns once the copier reads ready.
    void MakeCopy(unsigned numCopies, unsigned scale, unsigned brightness, bool duplex);
    // One copy-state reading: done = true for ready, throws
    // CopyXeroxStateException for not connected, else leaves done alone.
    void ParseXeroxState(XeroxState state, bool& done);

private:
    CXerox& xerox;
    Timing timing;
};
