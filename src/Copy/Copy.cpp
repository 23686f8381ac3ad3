/*
 * Validates a copy request against the class limits, starts it on the copier, then polls the copy
 * state every pollMs until ParseXeroxState reports ready. A not-connected reading ends the wait at
 * once with CopyXeroxStateException. Any other state keeps polling until readyLimitMs has passed
 * since the start command, and then the same exception is thrown.
 */
#include "Copy/Copy.h"

#include <chrono>

#include "UsbProtocol/UsbProtocol.h"

namespace {
// The exceptions of this file name the copy job module by its fixed path
// (without the extension), whatever the build directory makes of __FILE__.
const char* const kSource = "../src/Copy/Copy";
}  // namespace

CCopy::CCopy(CXerox& xerox_) : xerox(xerox_), timing() {}

CCopy::CCopy(CXerox& xerox_, const Timing& timing_) : xerox(xerox_), timing(timing_) {}

void CCopy::MakeCopy(unsigned numCopies, unsigned scale, unsigned brightness, bool duplex) {
    if (numCopies < kMinCopies || numCopies > kMaxCopies)
        throw CopyParamException(kSource, __LINE__, "numCopies");
    if (scale < kMinScale || scale > kMaxScale) throw CopyParamException(kSource, __LINE__, "Scale");
    if (brightness > kMaxBrightness) throw CopyParamException(kSource, __LINE__, "Brightness");

    xerox.Copy(numCopies, scale, brightness, duplex);

    auto begun = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(timing.readyLimitMs);
    bool done = false;
    for (;;) {
        // The sleep comes before the first reading, so the copier always gets at least pollMs (500
        // ms by default) after the start command.
        mSleep(timing.pollMs);
        XeroxState state;
        xerox.GetCopyState(state);
        ParseXeroxState(state, done);
        if (done) return;
        if (std::chrono::steady_clock::now() - begun >= limit)
            throw CopyXeroxStateException(kSource, __LINE__, "");
    }
}

void CCopy::ParseXeroxState(XeroxState state, bool& done) {
    if (state == XEROX_READY)
        done = true;
    else if (state == XEROX_NOT_CONNECTED)
        throw CopyXeroxStateException(kSource, __LINE__, "");
}
