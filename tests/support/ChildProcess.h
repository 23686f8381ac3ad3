#pragma once
// Running a piece of a test in a forked child, optionally inside a private
// mount namespace (root only), so a test can mount a read-only or tiny file
// system, or its own /dev/log, without touching the machine.

#include <functional>
#include <string>

namespace z7test {

// Result of a child: exit status, or the signal that ended it.
struct ChildResult {
    bool exited = false;
    int status = -1;   // exit status when exited
    int signal = 0;    // terminating signal otherwise
};

// Forks, runs body in the child and _exit()s with its return value.  Any
// exception escaping body ends the child with status 250.
ChildResult runInChild(const std::function<int()>& body);

// In the calling (child) process: detaches into a private mount namespace
// whose mounts do not propagate back.  Returns false with errno set when
// not permitted.
bool enterPrivateMountNamespace();

// Mounts a tmpfs at dir with the given mount options ("size=8k", "ro", ...).
bool mountTmpfs(const std::string& dir, const std::string& options, bool readOnly);

// Makes a fresh temporary directory and returns its path.
std::string makeTempDir(const std::string& prefix = "z7test");

// Removes a directory tree (best effort).
void removeTree(const std::string& path);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

}  // namespace z7test
