#pragma once
// Boards for the device tests, each on its own pseudo-terminal so tests run
// in parallel and never touch the real board's node:
//  - SimBoard runs the z7-boardsim program on a private link path, state
//    file and control socket;
//  - ScriptedBoard answers each request with the next of a list of raw
//    64-byte answers and records the requests (for wrong classes, wrong
//    codes and packet counts that a well-behaved board never produces).

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UsbProtocol/UsbProtocol.h"

namespace devtest {

typedef std::vector<uint8_t> Bytes;

// Short waits so a silent board costs a fraction of a second.
CUsbProtocol::Timing fastLink();

// 64 bytes: the given ones, then zeros.
Bytes packet(std::initializer_list<int> head);
// Little-endian dword at offset of a 64-byte packet.
void putDWord(Bytes& p, int offset, uint32_t v);

class SimBoard {
public:
    // Starts the simulator with fast timings (no start-up delay, 20 ms a
    // page, 10 ms a coin) plus extra arguments, and waits until it serves.
    explicit SimBoard(const std::vector<std::string>& extra = {});
    ~SimBoard();
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    // Stops (SIGTERM) and waits; returns the exit status (128 + 9 when it
    // had to be killed).
    int Stop();
    // Stops and starts again on the same paths (same counters file).
    void Restart();
    // Sends one control command; returns the answer line ("" when none
    // comes).
    std::string Control(const std::string& command);
    // Everything the simulator has logged so far.
    std::string Log();

    std::string dir, link, state, control, logPath;

private:
    void Launch();
    std::vector<std::string> extra;
    pid_t pid = -1;
};

class ScriptedBoard {
public:
    ScriptedBoard();
    ~ScriptedBoard();

    // Queues answers; each request takes the next one (none left: silence).
    void Answer(const Bytes& answer);
    void Answer(const Bytes& answer, int times);
    // Requests received so far.
    std::vector<Bytes> Requests();

    std::string link;   // the slave device's path

private:
    void Serve();
    int master = -1;
    std::string dir;
    std::mutex lock;
    std::deque<Bytes> answers;
    std::vector<Bytes> requests;
    volatile bool stop = false;
    std::thread thread;
};

// Runs a command line through the shell and returns its exit status and
// standard output (and error when asked).
int runCommand(const std::string& command, std::string& output);

}  // namespace devtest
