#pragma once
// A real syslog socket for tests.  The capture binds a datagram socket in a
// temporary directory; a child process that enters a private mount
// namespace and calls routeDevLogHere() sees it as /dev/log, so everything
// the C library's syslog(3) sends arrives here as it would at a daemon.

#include <string>
#include <vector>

namespace z7test {

struct SyslogRecord {
    int facility = -1;  // LOG_USER is 1 (8 >> 3)
    int severity = -1;  // LOG_INFO is 6
    std::string ident;
    std::string text;
};

class SyslogCapture {
public:
    SyslogCapture();
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture&) = delete;
    SyslogCapture& operator=(const SyslogCapture&) = delete;

    // In a child inside a private mount namespace: covers /dev with a tmpfs
    // holding only null and log (a link to this capture's socket).
    bool routeDevLogHere() const;

    // Every record that arrived, waiting up to waitMs for the first one.
    std::vector<SyslogRecord> drain(int waitMs = 500);

    // Parses one datagram as glibc's syslog(3) writes it.
    static SyslogRecord parse(const std::string& datagram);

private:
    std::string dir_;
    std::string socketPath_;
    int fd_ = -1;
};

// Runs program with args in a child whose /dev/log is capture's socket;
// standard output is returned in out.  Returns the exit status, or -1 when
// the child did not exit normally.
int runWithSyslog(const SyslogCapture& capture, const std::string& program,
                  const std::vector<std::string>& args, std::string& out);

}  // namespace z7test
