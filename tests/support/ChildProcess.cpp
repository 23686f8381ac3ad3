/*
 * Runs a test body in a forked child and reports whether it exited, and with which status, or
 * which signal ended it; the body can detach into a private mount namespace and mount a tmpfs
 * there without affecting the parent. The remaining helpers make and remove temporary directories
 * and read or write whole files, failing quietly with empty or default results.
 */
#include "ChildProcess.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace z7test {

namespace {
const int kChildThrewStatus = 250;
}

ChildResult runInChild(const std::function<int()>& body) {
    // Flushes stdio before forking, so buffered output is not written once by the parent and again
    // by the child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Stays 250 when body throws, since code is then never assigned.
        int code = kChildThrewStatus;
        try {
            code = body();
        } catch (...) {
        }
        // _exit skips the inherited exit handlers and does not flush stdio, so the flush has to
        // come first.
        std::fflush(nullptr);
        _exit(code);
    }
    ChildResult r;
    int st = 0;
    // Retries a wait interrupted by a signal.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child that neither exited nor was signalled keeps the defaults: exited false, status -1,
    // signal 0.
    if (WIFEXITED(st)) {
        r.exited = true;
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
    }
    return r;
}

bool enterPrivateMountNamespace() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Marks every mount private and recursive, so mounts made afterwards do not propagate back to
    // the parent's namespace.
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool mountTmpfs(const std::string& dir, const std::string& options, bool readOnly) {
    unsigned long flags = readOnly ? MS_RDONLY : 0;
    return mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

std::string makeTempDir(const std::string& prefix) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the XXXXXX in place; on failure the result is an empty string.
    char* made = mkdtemp(tmpl.data());
    return made ? std::string(made) : std::string();
}

void removeTree(const std::string& path) {
    std::error_code ec;
    // Uses the error_code overload, so failures are ignored instead of thrown.
    std::filesystem::remove_all(path, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace z7test
