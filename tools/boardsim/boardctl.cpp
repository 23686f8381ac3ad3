// z7-boardctl: sends one command to a running z7-boardsim and prints the
// answer.  Exit status 0 for an "ok" answer, 1 otherwise.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Joins the arguments after the socket path with single spaces into one newline-ended line, so
// "z7-boardctl s link drop 3" sends "link drop 3\n"; exit status 2 means a usage error.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: z7-boardctl SOCKET COMMAND...\n"
                     "sends one control command to z7-boardsim (see z7-boardsim --help)\n");
        return 2;
    }
    std::string line;
    for (int i = 2; i < argc; ++i) line += std::string(i > 2 ? " " : "") + argv[i];
    line += "\n";

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly its size is refused rather
    // than cut short.
    if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
        std::fprintf(stderr, "z7-boardctl: %s: path too long\n", argv[1]);
        return 1;
    }
    std::strcpy(addr.sun_path, argv[1]);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "z7-boardctl: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "z7-boardctl: write: %s\n", std::strerror(errno));
        return 1;
    }
    std::string answer;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
    ::close(fd);
    // Reading stops at the first newline or at end of stream, so a server that closes without
    // writing leaves this empty.
    if (answer.empty()) {
        std::fprintf(stderr, "z7-boardctl: no answer\n");
        return 1;
    }
    std::printf("%s\n", answer.c_str());
    // Only the first two characters decide the status, so any answer beginning "ok" gives 0.
    return answer.compare(0, 2, "ok") == 0 ? 0 : 1;
}
