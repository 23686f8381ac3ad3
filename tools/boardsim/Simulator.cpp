/*
 * Runs the board simulator's event loop, serving the kiosk over a pseudo-terminal reached through
 * a symbolic link and operators over a Unix stream socket that takes one text command per line.
 * Requests read from the terminal master through the link protocol go to Board::Answer. Each
 * answer is framed by writing it through a second protocol instance on a socket pair and reading
 * the raw bytes back, so fault injection can drop, corrupt, prefix or delay a frame before it
 * enters the outbox. Run polls the master, the listener and the clients, and SendDue writes queued
 * answers in queue order once they are due.
 */
#include "Simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Packet/Packet.h"
#include "usb_protocol.h"

namespace {

// Also the upper bound on each poll, so the stop flag is checked at least this often.
const int kIdlePollMs = 100;           // poll time-out with nothing scheduled
// Garbage bytes avoid this value so they cannot end a frame early.
const uint8_t kEndMark = 0x0D;         // ends a frame on the line
const int kListenBacklog = 8;
const size_t kMaxControlLine = 4096;   // a longer control line is refused

// Set by Start; log times are seconds since then, with millisecond precision.
int64_t startMs = 0;

void logLine(const std::string& text) {
    std::printf("[%9.3f] %s\n", (nowMs() - startMs) / 1000.0, text.c_str());
}

// Writes every byte. When the descriptor is full or the call is interrupted, it waits up to
// kIdlePollMs for room and tries again; any other error, or a write of zero bytes, gives false.
bool writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p = {fd, POLLOUT, 0};
            ::poll(&p, 1, kIdlePollMs);
        } else {
            return false;
        }
    }
    return true;
}

// Parses a whole unsigned decimal number.
bool parseUnsigned(const std::string& text, unsigned& out) {
    // Only plain digits are accepted, so "+5", "-1" and " 7" fail. At most ten digits are parsed,
    // and values above UINT_MAX, such as 4294967296, are rejected.
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > UINT_MAX) return false;
    out = static_cast<unsigned>(v);
    return true;
}

}  // namespace

int64_t nowMs() {
    using namespace std::chrono;
    // A monotonic clock, so delays and board timings do not move when the wall clock is changed.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

Simulator::Simulator(const SimulatorOptions& options_) : options(options_), store(options_.statePath) {}

// The link is compared with ptsname(master) before serial is freed, because freeing serial closes
// master. Only a link that still points at this simulator's terminal is removed, so a link
// replaced in the meantime is left alone.
Simulator::~Simulator() {
    if (linkCreated) {
        // Remove the link only while it is still ours.
        char target[PATH_MAX];
        ssize_t n = ::readlink(options.linkPath.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = 0;
            if (slave >= 0 && std::string(target) == ::ptsname(master)) ::unlink(options.linkPath.c_str());
        }
    }
    if (listener >= 0) {
        ::close(listener);
        ::unlink(options.controlPath.c_str());
    }
    for (auto& c : clients) ::close(c.fd);
    if (protocol) usb_protocol_free(protocol);
    if (serial) usb_serial_free(serial);   // closes master
    if (loopProtocol) usb_protocol_free(loopProtocol);
    if (loopSerial) usb_serial_free(loopSerial);
    if (loopRead >= 0) ::close(loopRead);
    if (slave >= 0) ::close(slave);
    delete board;
}

// Loading the counters and saving them at once creates the file when it is missing and proves it
// writable before the kiosk can write a counter. The board must exist before SetTubes applies the
// tubes option, and the link and control socket come last.
bool Simulator::Start(std::string& error) {
    startMs = nowMs();
    if (!store.Load(error)) return false;
    if (!store.Save()) {
        error = options.statePath + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    board = new Board(options.timing, options.version, store, nowMs());
    std::string text;
    if (!board->SetTubes(options.tubes, text)) {
        error = "--tubes: " + text;
        return false;
    }
    return OpenLink(error) && OpenControl(error);
}

bool Simulator::OpenLink(std::string& error) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        error = std::string("pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    std::string slaveName = ::ptsname(master);
    slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        error = slaveName + ": " + std::strerror(errno);
        return false;
    }
    // Raw until the kiosk sets its own mode: no echo of our answers, no
    // translation of the end mark.
    termios tio;
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);

    // An existing symbolic link is replaced, but any other file at linkPath is left in place and
    // start-up fails.
    struct stat st;
    if (::lstat(options.linkPath.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            error = options.linkPath + " exists and is not a symbolic link; not replacing it";
            return false;
        }
        ::unlink(options.linkPath.c_str());
    }
    if (::symlink(slaveName.c_str(), options.linkPath.c_str()) != 0) {
        error = options.linkPath + ": " + std::strerror(errno);
        return false;
    }
    linkCreated = true;

    // The protocol on master decodes the kiosk's frames. The loop pair below holds a second
    // protocol whose writes are read back raw from loopRead, which Encode uses to build answer
    // frames.
    serial = usb_serial_alloc_fd(master);
    protocol = serial ? usb_protocol_alloc(serial) : nullptr;
    int loop[2];
    if (!protocol || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, loop) != 0) {
        error = "link layer could not be set up";
        return false;
    }
    loopSerial = usb_serial_alloc_fd(loop[0]);
    loopRead = loop[1];
    ::fcntl(loopRead, F_SETFL, ::fcntl(loopRead, F_GETFL) | O_NONBLOCK);
    loopProtocol = loopSerial ? usb_protocol_alloc(loopSerial) : nullptr;
    if (!loopProtocol) {
        error = "link layer could not be set up";
        return false;
    }
    logLine("link " + options.linkPath + " -> " + slaveName);
    return true;
}

bool Simulator::OpenControl(std::string& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating zero.
    if (options.controlPath.size() >= sizeof addr.sun_path) {
        error = options.controlPath + ": path too long for a socket";
        return false;
    }
    std::strcpy(addr.sun_path, options.controlPath.c_str());
    struct stat st;
    // A stale socket from an earlier run is removed; any other file type is kept, and start-up
    // fails.
    if (::lstat(options.controlPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = options.controlPath + " exists and is not a socket; not replacing it";
            return false;
        }
        ::unlink(options.controlPath.c_str());
    }
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, kListenBacklog) != 0) {
        error = options.controlPath + ": " + std::strerror(errno);
        return false;
    }
    logLine("control " + options.controlPath);
    return true;
}

// Each round polls for up to kIdlePollMs, shortened so that the next queued answer goes out on
// time. It then serves the link, the clients and new connections, and finally sends due answers.
// The stop flag is read once per round.
void Simulator::Run(volatile int& stop) {
    while (!stop) {
        short linkEvents = POLLIN;
        int timeout = kIdlePollMs;
        if (!outbox.empty()) {
            int64_t wait = outbox.front().due - nowMs();
            // A due answer still queued found the line full: wait for room.
            if (wait <= 0) linkEvents |= POLLOUT;
            else if (wait < kIdlePollMs) timeout = static_cast<int>(wait);
        }
        std::vector<pollfd> fds;
        fds.push_back({master, linkEvents, 0});
        fds.push_back({listener, POLLIN, 0});
        for (auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), timeout);
        // An interrupted poll just ends the round, so stop is checked again.
        if (n < 0 && errno != EINTR) {
            logLine(std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (n > 0) {
            if (fds[0].revents & POLLIN) ServeLink();
            // Clients first: only those that were polled have an entry in fds.
            for (size_t i = fds.size() - 2; i-- > 0;) {
                if (fds[2 + i].revents == 0) continue;
                if (!ServeClient(clients[i])) {
                    ::close(clients[i].fd);
                    clients.erase(clients.begin() + static_cast<long>(i));
                }
            }
            if (fds[1].revents & POLLIN) AcceptClient();
        }
        // Runs every round, so answers whose delay has expired, or which were waiting for room, go
        // out without needing a poll event of their own.
        SendDue();
    }
    logLine("stopping");
}

// Reads requests until the protocol has no whole one left (0). Each positive result is one request
// of that many bytes.
void Simulator::ServeLink() {
    for (;;) {
        uint8_t data[PACKET_SIZE];
        int r = usb_protocol_read(protocol, data, sizeof data);
        if (r == 0) return;
        if (r < 0) {
            logLine("link read failed: " + std::to_string(r));
            return;
        }
        HandleRequest(data, r);
    }
}

// The request is copied into a zeroed 64-byte buffer, so a short request reads as zeros past its
// end. A stall ignores every request and leaves dropNext untouched; otherwise dropNext ignores
// that many requests. Ignored requests never reach the board, so a dropped COPY starts no job.
void Simulator::HandleRequest(const uint8_t* data, int len) {
    uint8_t request[PACKET_SIZE] = {};
    std::memcpy(request, data, static_cast<size_t>(len));
    if (stalled || dropNext > 0) {
        if (!stalled) --dropNext;
        logLine(std::string("<- request of ") + std::to_string(len) + " bytes, type " +
                std::to_string(request[0]) + (stalled ? " [link stall: not answered]" : " [link drop: not answered]"));
        return;
    }
    uint8_t answer[PACKET_SIZE] = {};
    std::string requestText, answerText;
    board->Answer(request, answer, requestText, answerText, nowMs());
    logLine("<- " + requestText);

    std::string bytes = Encode(answer);
    std::string notes;
    if (corruptNext > 0 && bytes.size() > 1) {
        // One bit of the frame, never its end mark.
        --corruptNext;
        // Faults follow a fixed pseudo-random sequence. The flip position is (state >> 8) mod
        // (frame size - 1), so a 10-byte frame gets its flip somewhere in bytes 0 to 8.
        randomState = randomState * 1103515245u + 12345u;
        size_t at = (randomState >> 8) % (bytes.size() - 1);
        bytes[at] = static_cast<char>(bytes[at] ^ (1u << ((randomState >> 4) & 7)));
        notes += " [link corrupt: bit flipped at byte " + std::to_string(at) + "]";
    }
    // corruptNext counts down one answer at a time, but garbage is used once: all garbageNext
    // bytes go before this answer, and the count is then cleared.
    if (garbageNext > 0) {
        std::string garbage;
        for (unsigned i = 0; i < garbageNext; ++i) {
            randomState = randomState * 1103515245u + 12345u;
            uint8_t b = static_cast<uint8_t>(randomState >> 16);
            // A random end mark is bumped to the next byte value so it cannot split the garbage.
            garbage += static_cast<char>(b == kEndMark ? b + 1 : b);
        }
        // The garbage ends in an end mark of its own, so it stays between
        // frames and the answer behind it can still be read.
        garbage += static_cast<char>(kEndMark);
        notes += " [link garbage: " + std::to_string(garbageNext) + " bytes before]";
        bytes = garbage + bytes;
        garbageNext = 0;
    }
    // delayMs stays in force for every answer until "link ok" or "link delay 0".
    if (delayMs > 0) notes += " [link delay " + std::to_string(delayMs) + " ms]";
    logLine("-> " + answerText + notes);
    outbox.push_back({nowMs() + delayMs, bytes});
    SendDue();
}

// Frames one answer by writing it through the loop protocol and collecting the bytes it produced
// from the other end. A failed write gives an empty string, which SendDue drops without sending
// anything.
std::string Simulator::Encode(const uint8_t* answer) {
    std::string bytes;
    if (usb_protocol_write(loopProtocol, answer, PACKET_SIZE) != PACKET_SIZE) return bytes;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(loopRead, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
    return bytes;
}

void Simulator::SendDue() {
    // Answers leave strictly in queue order, so one queued with a long delay holds back those
    // behind it even when they are already due. A partial write keeps the rest at the front for a
    // later round; any other write error drops that answer and moves on.
    while (!outbox.empty() && outbox.front().due <= nowMs()) {
        std::string& b = outbox.front().bytes;
        ssize_t n = b.empty() ? 0 : ::write(master, b.data(), b.size());
        if (n < 0 && errno == EINTR) continue;
        // Line full: the kiosk does not read.  The rest waits for room
        // (the run loop polls for it), so the control channel and the stop
        // signal are still served meanwhile.
        if (n < 0 && errno == EAGAIN) return;
        if (n < 0) {
            logLine(std::string("link write: ") + std::strerror(errno));
            outbox.pop_front();
            continue;
        }
        b.erase(0, static_cast<size_t>(n));
        if (!b.empty()) return;
        outbox.pop_front();
    }
}

void Simulator::AcceptClient() {
    // A new client starts with an empty input buffer; a failed accept is ignored.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) clients.push_back({fd, std::string()});
}

// Returns false when the client should be closed: end of file, a read error other than EINTR, a
// failed reply, or more than kMaxControlLine bytes without a newline. Lines are answered in the
// order they arrive, and a trailing CR is removed so clients that send CRLF work.
bool Simulator::ServeClient(Client& client) {
    char buf[1024];
    ssize_t n = ::read(client.fd, buf, sizeof buf);
    if (n <= 0) return n < 0 && errno == EINTR;
    client.input.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = client.input.find('\n')) != std::string::npos) {
        std::string line = client.input.substr(0, eol);
        client.input.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string answer = Control(line) + "\n";
        if (!writeAll(client.fd, answer.data(), answer.size())) return false;
    }
    if (client.input.size() > kMaxControlLine) {
        static const char tooLong[] = "error line too long\n";
        writeAll(client.fd, tooLong, sizeof tooLong - 1);
        return false;
    }
    return true;
}

// Answers one control line with "ok" or "error" followed by any text. Usage errors and unknown
// commands return early without a log line, and a command that takes no arguments but is given
// some falls through to "unknown command".
std::string Simulator::Control(const std::string& line) {
    std::istringstream args(line);
    std::string cmd, arg, extra;
    args >> cmd;
    std::string text;
    bool ok = true;
    int64_t now = nowMs();
    unsigned v = 0;
    // number succeeds only when exactly one more word follows and it holds a plain decimal.
    auto number = [&](unsigned& out) {
        return (args >> arg) && parseUnsigned(arg, out) && !(args >> extra);
    };
    auto noArgs = [&]() { return !(args >> extra); };

    if (cmd == "coin" || cmd == "bill") {
        if (!number(v)) return "error usage: " + cmd + " VALUE (kopecks)";
        // ok becomes false only when the board reports an error, such as an unknown coin value; a
        // refused coin still answers "ok refused ...".
        ok = cmd == "coin" ? board->OfferCoin(v, now, text) : board->OfferBill(v, now, text);
    } else if (cmd == "tubes") {
        if (!(args >> arg) || !noArgs()) return "error usage: tubes VALUE:COUNT[,VALUE:COUNT]";
        ok = board->SetTubes(arg, text);
    } else if (cmd == "coin-state" || cmd == "bill-state" || cmd == "copier-state" ||
               cmd == "copy-fault") {
        // State numbers are limited to 0..255, so "copier-state 300" is a usage error.
        if (!number(v) || v > 255) return "error usage: " + cmd + " N (0..255)";
        if (cmd == "coin-state") board->SetCoinState(v);
        else if (cmd == "bill-state") board->SetBillState(v);
        else if (cmd == "copier-state") board->SetCopierState(v, now);
        else board->SetCopyFault(v);
    } else if (cmd == "bill-full") {
        if (!number(v) || v > 1) return "error usage: bill-full 0|1";
        board->SetBillFull(v != 0);
    } else if (cmd == "copier-init-done" && noArgs()) {
        board->FinishInit(now);
    } else if (cmd == "print-begin" && noArgs()) {
        board->PrintBegin(now);
    } else if (cmd == "print-end" && noArgs()) {
        board->PrintEnd(now);
    } else if (cmd == "link") {
        return LinkControl(args);
    } else if (cmd == "counters" && noArgs()) {
        text = board->CountersText();
    } else if (cmd == "ledger" && noArgs()) {
        text = board->LedgerText(now);
    } else if (cmd == "state" && noArgs()) {
        text = board->StateText(now);
    } else {
        return "error unknown command \"" + line + "\" (see z7-boardsim --help)";
    }
    // With room in the tube, "coin 100" answers "ok accepted 100 tube".
    std::string answer = (ok ? "ok" : "error") + (text.empty() ? "" : " " + text);
    logLine("control: " + line + " => " + answer);
    return answer;
}

// Sets the link fault injections that HandleRequest applies. drop, corrupt, delay and garbage need
// exactly one number; stall and ok take none. "link ok" clears all of them and ends a stall, and
// an empty or unknown word gives the usage text.
std::string Simulator::LinkControl(std::istringstream& args) {
    std::string what, arg, extra;
    args >> what;
    unsigned v = 0;
    bool takesNumber = what == "drop" || what == "corrupt" || what == "delay" || what == "garbage";
    if (takesNumber) {
        if (!(args >> arg) || !parseUnsigned(arg, v) || (args >> extra))
            return "error usage: link " + what + " N";
    } else if (args >> extra) {
        return "error usage: link drop N|corrupt N|delay MS|garbage N|stall|ok";
    }
    if (what == "drop") dropNext = v;
    else if (what == "corrupt") corruptNext = v;
    else if (what == "delay") delayMs = v;
    else if (what == "garbage") garbageNext = v;
    else if (what == "stall") stalled = true;
    else if (what == "ok") {
        dropNext = corruptNext = garbageNext = delayMs = 0;
        stalled = false;
    } else {
        return "error usage: link drop N|corrupt N|delay MS|garbage N|stall|ok";
    }
    logLine("control: link " + what + (takesNumber ? " " + std::to_string(v) : "") + " => ok");
    return "ok";
}
