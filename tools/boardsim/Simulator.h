#pragma once
// The board simulator's run loop: the board's side of the link on a
// pseudo-terminal (the kiosk opens its slave through a symbolic link), the
// control channel on a Unix socket, and the link faults the operator can
// inject.  Single-threaded: one poll loop serves the link, the control
// clients and the delayed answers.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Board.h"

struct usb_protocol;
struct usb_serial;

struct SimulatorOptions {
    std::string linkPath;      // symbolic link to the pseudo-terminal's slave
    std::string statePath;     // the counters file
    std::string controlPath;   // the control socket
    std::string version = "Z7-BOARDSIM 1.0";
    std::string tubes = "100:20,500:10";
    BoardTiming timing;
};

class Simulator {
public:
    explicit Simulator(const SimulatorOptions& options);
    ~Simulator();

    // Sets everything up; false with a reason on failure.
    bool Start(std::string& error);
    // Serves until stop becomes non-zero (set from a signal handler).
    void Run(volatile int& stop);
    // Executes one control command line; the answer line starts "ok" or "error".
    std::string Control(const std::string& line);

private:
    struct Pending {        // an answer waiting for its delay to pass or for room
        int64_t due;
        std::string bytes;  // what the line has not yet taken
    };
    struct Client {
        int fd;
        std::string input;
    };

    bool OpenLink(std::string& error);
    bool OpenControl(std::string& error);
    void ServeLink();
    void HandleRequest(const uint8_t* data, int len);
    std::string Encode(const uint8_t* answer);
    // Writes the due answers as far as the line takes them, never blocking.
    void SendDue();
    void AcceptClient();
    bool ServeClient(Client& client);
    std::string LinkControl(std::istringstream& args);

    SimulatorOptions options;
    CounterStore store;
    Board* board = nullptr;

    int master = -1;
    int slave = -1;                // kept open so the master never sees a hang-up
    usb_serial* serial = nullptr;
    usb_protocol* protocol = nullptr;
    int loopRead = -1;             // answers are encoded through this loop-back
    usb_serial* loopSerial = nullptr;
    usb_protocol* loopProtocol = nullptr;
    bool linkCreated = false;

    int listener = -1;
    std::vector<Client> clients;
    std::deque<Pending> outbox;

    // Link faults.
    unsigned dropNext = 0;
    unsigned corruptNext = 0;
    unsigned garbageNext = 0;
    unsigned delayMs = 0;
    bool stalled = false;
    uint32_t randomState = 0x2545F491u;
};

// Milliseconds of the monotonic clock.
int64_t nowMs();
