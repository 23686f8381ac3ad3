#pragma once
// Running a shell command and capturing what it writes.
//
// Unlike the rest of the program these facilities report failures by
// throwing a plain std::string holding the error text; callers catch them
// with a catch-all handler.  A Pipe is owned by one thread and is never
// copied; Bash::exec builds its own two pipes on its stack.

#include <cstdio>
#include <string>

// One anonymous pipe whose write end becomes a child's standard output or
// standard error, and the parent's reading side of it.
class Pipe {
public:
    // Which standard stream of the child the pipe captures (the values are
    // the descriptor numbers).
    enum Output { STDOUT = 1, STDERR = 2 };

    // Creates the pipe; throws "Can't create pipe" when pipe() fails.
    Pipe();
    // Closes both ends and the read stream if it was opened.
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // In the child after fork: drops the read end and puts the write end
    // on descriptor `which`.
    void capture(Output which);
    // In the parent after fork: drops the write end and opens the line
    // stream on the read end.
    void close_output();
    // One line of at most 1023 characters (newline included when it fits);
    // an empty string at the end of the stream, which also sets eof().
    std::string read();
    // True when the last read() found the end of the stream.
    bool eof() const { return eofFlag; }

    // In the parent after fork, for unbuffered reading with readChunk():
    // drops the write end only.
    void closeWriteEnd();
    // Appends whatever one read(2) of the read end gives to `into`; false
    // at the end of the stream (eof() then holds).  Retries on EINTR.
    bool readChunk(std::string& into);
    // The read end, for poll().
    int readFd() const { return fds[0]; }

private:
    int fds[2];
    bool eofFlag = false;
    FILE* stream = nullptr;
};

namespace Bash {
// Runs `command` with /bin/bash -c and returns everything it wrote to
// standard output.  Throws "Can't create pipe" or "Can't fork", or the
// child's whole standard-error text when it wrote any.  Both streams are
// read as they fill, so neither can stall the child, and the child is
// reaped; its exit status does not decide success.
std::string exec(const std::string& command);
}  // namespace Bash

namespace DpkgQuery {
// The installed version of `package` as dpkg-query reports it; the
// package name is appended to the command unquoted.  Throws like
// Bash::exec (dpkg-query's complaint for a package not installed).
std::string version(const std::string& package);
}  // namespace DpkgQuery
