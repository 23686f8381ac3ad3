#include "System/linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char kBashPath[] = "/bin/bash";
const int kLineBufferSize = 1024;   // fgets buffer: 1023 characters and the NUL
const int kChunkSize = 4096;        // one unbuffered read of a pipe
const int kExecFailedStatus = 1;    // child's status when bash cannot be started

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Reaps the child so that no defunct process is left behind; its status is
// of no interest.
void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Pipe::Pipe() {
    // Close-on-exec keeps these descriptors out of children that other
    // threads start meanwhile; a stray write end would delay our end of
    // stream.  dup2() in capture() clears the flag on the child's copy.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::string("Can't create pipe");
}

Pipe::~Pipe() {
    if (stream) {
        std::fclose(stream);  // closes fds[0] as well
        fds[0] = -1;
    }
    closeIfOpen(fds[0]);
    closeIfOpen(fds[1]);
}

void Pipe::capture(Output which) {
    closeIfOpen(fds[0]);
    ::dup2(fds[1], which);
}

void Pipe::closeWriteEnd() {
    closeIfOpen(fds[1]);
}

void Pipe::close_output() {
    closeWriteEnd();
    stream = ::fdopen(fds[0], "r");
}

std::string Pipe::read() {
    char buffer[kLineBufferSize] = {};
    eofFlag = !stream || std::fgets(buffer, sizeof buffer, stream) == nullptr;
    return buffer;
}

bool Pipe::readChunk(std::string& into) {
    char buffer[kChunkSize];
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        eofFlag = true;
        return false;
    }
}

namespace {

// Reads both pipes as data arrives until both reach their end, so a child
// filling one of them cannot block while we wait on the other.
void drainBoth(Pipe& out, Pipe& err, std::string& outText, std::string& errText) {
    while (!out.eof() || !err.eof()) {
        pollfd fds[2];
        int n = 0;
        Pipe* owners[2];
        std::string* sinks[2];
        if (!out.eof()) {
            fds[n] = {out.readFd(), POLLIN, 0};
            owners[n] = &out;
            sinks[n++] = &outText;
        }
        if (!err.eof()) {
            fds[n] = {err.readFd(), POLLIN, 0};
            owners[n] = &err;
            sinks[n++] = &errText;
        }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i)
            if (fds[i].revents) owners[i]->readChunk(*sinks[i]);
    }
}

}  // namespace

std::string Bash::exec(const std::string& command) {
    Pipe out;
    Pipe err;
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid < 0) throw std::string("Can't fork");
    if (pid == 0) {
        out.capture(Pipe::STDOUT);
        err.capture(Pipe::STDERR);
        ::execl(kBashPath, kBashPath, "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(kExecFailedStatus);
    }
    out.closeWriteEnd();
    err.closeWriteEnd();
    std::string outText;
    std::string errText;
    drainBoth(out, err, outText, errText);
    reap(pid);
    if (!errText.empty()) throw errText;
    return outText;
}

std::string DpkgQuery::version(const std::string& package) {
    return Bash::exec("/usr/bin/dpkg-query --showformat '${Version}' --show " + package);
}
