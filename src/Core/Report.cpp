#include "Core/Report.h"

#include <cstdio>
#include <cstdlib>

int reportUnhandled(CException& e) {
    // "mesage" is misspelt on purpose: log watchers in the field match it.
    std::printf("! Unhandled exception: %s\n", e.GetStdMsg().c_str());
    std::printf("> source: %s\n", e.source.c_str());
    std::printf("> mesage:%s\n", e.message.c_str());
    std::fflush(stdout);
    return kUnhandledExitCode;
}

void signal_exception_handler() {
    std::printf("! Unhandled exception in signal\n");
    std::fflush(stdout);
    // The exception itself is not inspected: it may be of any type.
    std::exit(kUnhandledExitCode);
}
