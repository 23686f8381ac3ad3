/*
 * Captures syslog traffic from a program run under test. The capture binds a Unix datagram socket
 * inside a temporary directory; a child in a private mount namespace replaces /dev with a tmpfs
 * whose /dev/log links to that socket, so the program's log datagrams reach the capture. drain
 * then reads whatever has arrived and splits each datagram into facility, severity, ident and
 * text. runWithSyslog ties these together: the capture must exist before the run, and drain is
 * called after it.
 */
#include "SyslogCapture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "ChildProcess.h"

namespace z7test {

namespace {
// recv truncates any datagram longer than this.
const int kMaxDatagram = 4096;
// glibc's time stamp: "Mmm dd hh:mm:ss " after the priority.
const size_t kTimestampLength = 16;
}

SyslogCapture::SyslogCapture() {
    dir_ = makeTempDir("z7syslog");
    socketPath_ = dir_ + "/log";
    // SOCK_CLOEXEC keeps the socket out of programs started with exec.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short, so sun_path stays terminated.
    std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

SyslogCapture::~SyslogCapture() {
    if (fd_ >= 0) close(fd_);
    removeTree(dir_);
}

bool SyslogCapture::routeDevLogHere() const {
    // The tmpfs hides every device node, so /dev/null (character device 1,3) is recreated for
    // programs that open it.
    if (!mountTmpfs("/dev", "mode=755", false)) return false;
    mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
    return symlink(socketPath_.c_str(), "/dev/log") == 0;
}

std::vector<SyslogRecord> SyslogCapture::drain(int waitMs) {
    std::vector<SyslogRecord> records;
    pollfd p{fd_, POLLIN, 0};
    int timeout = waitMs;
    while (poll(&p, 1, timeout) > 0) {
        char buf[kMaxDatagram];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        records.push_back(parse(std::string(buf, static_cast<size_t>(n))));
        // The first poll waits up to waitMs; later polls take only what is already queued.
        timeout = 0;  // after the first, take only what is already there
    }
    return records;
}

// Example: "<13>Jan  1 00:00:00 prog[12]: hi" gives priority 13, so facility 13 >> 3 = 1 and
// severity 13 & 7 = 5; the ident starts 16 characters after '>', becomes "prog" once cut at '[',
// and the text is "hi".
SyslogRecord SyslogCapture::parse(const std::string& d) {
    SyslogRecord r;
    size_t close = d.find('>');
    // Anything not starting with "<priority>" is kept whole as text.
    if (d.empty() || d[0] != '<' || close == std::string::npos) {
        r.text = d;
        return r;
    }
    // A priority that is not a number makes std::stoi throw.
    int pri = std::stoi(d.substr(1, close - 1));
    r.facility = pri >> 3;
    r.severity = pri & 7;
    size_t identStart = close + 1 + kTimestampLength;
    size_t colon = d.find(": ", identStart);
    // A datagram too short for the time stamp, or one without ": ", keeps everything after '>' as
    // text, with no ident.
    if (identStart > d.size() || colon == std::string::npos) {
        r.text = d.substr(close + 1);
        return r;
    }
    r.ident = d.substr(identStart, colon - identStart);
    size_t bracket = r.ident.find('[');
    if (bracket != std::string::npos) r.ident.resize(bracket);
    r.text = d.substr(colon + 2);
    return r;
}

int runWithSyslog(const SyslogCapture& capture, const std::string& program,
                  const std::vector<std::string>& args, std::string& out) {
    std::string outDir = makeTempDir("z7out");
    std::string outFile = outDir + "/stdout";
    ChildResult r = runInChild([&]() -> int {
        // Returns 251 when the namespace or /dev/log cannot be set up, 252 when execv returns, and
        // 250 if the body throws; a child ended by a signal yields -1.
        if (!enterPrivateMountNamespace() || !capture.routeDevLogHere()) return 251;
        int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        return 252;
    });
    // Read only after the child has ended, so the file holds all of its standard output.
    out = readFile(outFile);
    removeTree(outDir);
    return r.exited ? r.status : -1;
}

}  // namespace z7test
