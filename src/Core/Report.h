#pragma once
// How the program reports a failure that nobody else handled.

#include "Core/Exception.h"

// Exit status main() returns (255 to the shell) after reporting a failure.
constexpr int kUnhandledExitCode = -1;

// Writes the three-line report of an exception that escaped start-up to
// standard output and returns kUnhandledExitCode for main() to return:
//   ! Unhandled exception: <GetStdMsg()>
//   > source: <source>
//   > mesage:<message>
int reportUnhandled(CException& e);

// Last resort for an exception escaping a GTK/GLib callback: writes
// "! Unhandled exception in signal", flushes, and ends the process with
// exit(-1), so the logger still records "Z7 stopped.".
void signal_exception_handler();
