/*
 * Gives the device tests two boards to talk to. SimBoard runs the z7-boardsim program as a child,
 * logging to its own temporary directory, and waits until the link exists and the control socket
 * answers "ok"; Control sends one command per connection. ScriptedBoard opens a pseudo-terminal
 * and serves it from a thread, recording every request it reads and replying from a queue of
 * canned answers. fastLink, packet and putDWord build short timings and 64-byte frames, and
 * runCommand collects a shell command's output and exit status.
 */
#include "BoardSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "ChildProcess.h"
#include "usb_protocol.h"

namespace devtest {

namespace {
const int kStartWaitMs = 5000;   // the simulator serves well within this
const int kStepMs = 10;
// A simulator that does not answer a control command or a stop within
// these has hung: the test fails instead of waiting for ever.
const int kControlWaitMs = 5000;
const int kStopWaitMs = 5000;
}  // namespace

CUsbProtocol::Timing fastLink() {
    CUsbProtocol::Timing t;
    t.slotMs = 10;
    t.slots = 30;
    t.flushWaitMs = 10;
    return t;
}

// 64 zero bytes with the given values written from offset 0: packet({0x10, 2}) is 0x10, 0x02, then
// 62 zeros.
Bytes packet(std::initializer_list<int> head) {
    Bytes p(64, 0);
    int i = 0;
    for (int b : head) p[i++] = static_cast<uint8_t>(b);
    return p;
}

// Little-endian: putDWord(p, 4, 0x01020304) sets bytes 4 to 7 to 04 03 02 01.
void putDWord(Bytes& p, int offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- SimBoard ----------------------------------------------------------

SimBoard::SimBoard(const std::vector<std::string>& extra_) : extra(extra_) {
    // Each board gets its own directory, so its link, counter state, control socket and log never
    // meet another board's.
    dir = z7test::makeTempDir("z7sim");
    link = dir + "/board";
    state = dir + "/counters";
    control = dir + "/control";
    logPath = dir + "/sim.log";
    Launch();
}

SimBoard::~SimBoard() {
    Stop();
    z7test::removeTree(dir);
}

void SimBoard::Launch() {
    // No start-up delay and short page and coin times; caller options come last.
    std::vector<std::string> args = {Z7_BOARDSIM, "--link", link, "--state", state, "--control",
                                     control, "--init-delay", "0", "--page-ms", "20", "--coin-ms",
                                     "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Flushes stdio before forking so buffered output is not written a second time by the child.
    std::fflush(nullptr);
    pid = fork();
    if (pid == 0) {
        // The child's output goes to sim.log, which the start errors below include.
        int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached only if execv fails; _exit skips the parent's exit handlers and buffers in the
        // child.
        _exit(127);
    }
    // Polls every 10 ms for up to 5 s: ready means the link path exists and the control socket
    // answers "ok"; a child that already ended makes the start fail with its log.
    for (int waited = 0; waited < kStartWaitMs; waited += kStepMs) {
        struct stat st;
        if (::lstat(link.c_str(), &st) == 0 && Control("state").compare(0, 2, "ok") == 0) return;
        int status;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            throw std::runtime_error("z7-boardsim ended at start: " + Log());
        }
        ::usleep(kStepMs * 1000);
    }
    throw std::runtime_error("z7-boardsim did not start: " + Log());
}

// Returns -1 when no child runs; otherwise SIGTERM, a wait of up to 5 s, then SIGKILL and a
// blocking wait retried on EINTR. The result follows the shell convention: the exit code, or 128
// plus the signal, so SIGKILL gives 137.
int SimBoard::Stop() {
    if (pid < 0) return -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; done == 0 && waited < kStopWaitMs; waited += kStepMs) {
        done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0) ::usleep(kStepMs * 1000);
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void SimBoard::Restart() {
    Stop();
    Launch();
}

std::string SimBoard::Control(const std::string& command) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The receive timeout bounds each read, so a simulator that stops answering yields a short or
    // empty answer instead of a hang.
    timeval wait = {kControlWaitMs / 1000, (kControlWaitMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the path buffer; the zeroed address keeps the last byte as
    // the terminator.
    std::strncpy(addr.sun_path, control.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // An unreachable or unwritable socket reads as an empty answer, which the start loop
        // treats as not ready.
        return "";
    }
    std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) < 0) {
        ::close(fd);
        return "";
    }
    std::string answer;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
    ::close(fd);
    return answer;
}

std::string SimBoard::Log() { return z7test::readFile(logPath); }

// ---- ScriptedBoard -----------------------------------------------------

ScriptedBoard::ScriptedBoard() {
    // The master side stays with this object; the slave's path is the link the kiosk opens.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    link = ::ptsname(master);
    // Raw from the start: the kiosk side sets its own mode when it opens.
    int slave = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    termios tio;
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::close(slave);
    thread = std::thread([this] { Serve(); });
}

ScriptedBoard::~ScriptedBoard() {
    // Serve checks stop at least every 10 ms, so join returns soon after.
    stop = true;
    thread.join();
}

void ScriptedBoard::Answer(const Bytes& answer) { Answer(answer, 1); }

// Queues the same answer for the next times requests, in order.
void ScriptedBoard::Answer(const Bytes& answer, int times) {
    std::lock_guard<std::mutex> g(lock);
    for (int i = 0; i < times; ++i) answers.push_back(answer);
}

std::vector<Bytes> ScriptedBoard::Requests() {
    // Returns a copy taken under the lock, so the caller can read it while Serve adds more.
    std::lock_guard<std::mutex> g(lock);
    return requests;
}

void ScriptedBoard::Serve() {
    usb_serial* serial = usb_serial_alloc_fd(master);
    usb_protocol* protocol = usb_protocol_alloc(serial);
    while (!stop) {
        pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, kStepMs) <= 0) continue;
        // With no slave open, poll reports a hang-up at once; the pause keeps the loop from
        // spinning.
        if (p.revents & (POLLHUP | POLLERR)) {
            // No one has the slave open (between connections).
            ::usleep(kStepMs * 1000);
        }
        uint8_t data[64];
        int r;
        // Every packet read is recorded; it gets a reply only while answers remain, taken oldest
        // first, and the write happens outside the lock.
        while ((r = usb_protocol_read(protocol, data, sizeof data)) > 0) {
            Bytes answer;
            {
                std::lock_guard<std::mutex> g(lock);
                requests.emplace_back(data, data + r);
                if (answers.empty()) continue;
                answer = answers.front();
                answers.pop_front();
            }
            usb_protocol_write(protocol, answer.data(), static_cast<int>(answer.size()));
        }
    }
    usb_protocol_free(protocol);
    usb_serial_free(serial);
}

// Runs the command through the shell and captures its standard output only; returns the exit
// status, or -1 when it cannot start or does not exit normally.
int runCommand(const std::string& command, std::string& output) {
    output.clear();
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace devtest
