#include "Print/Print.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

const char* const CPrint::kHelperPath = "/opt/z7/z7print.py";

namespace {

const char kJobOption[] = "--job=0";      // the helper's one job slot
const char kVerboseOption[] = "-v";
const int kAnswerBufferSize = 100;        // answers are read in pieces of at most 99 characters
const int kExecFailedStatus = 1;          // child's status when the helper cannot be started
const char kLogLineMark = '*';

// A4 in points, and the margin kept around pictures and oversized pages.
const double kA4ShortSide = 595;
const double kA4LongSide = 842;
const double kFitMargin = 72;
const char kImageClass[] = "image";
const int kScaleTextSize = 10;            // "%.2f" of the factor: at most 9 characters

// The printer's USB identity.
const int kPrinterVendor = 0x0924;
const int kPrinterProduct = 0x420c;

// Pacing of the released pages: the printer needs this long per page
// before it can take the next one.
const unsigned kFirstPageDelayMs = 13000;
const unsigned kNextPageDelayMs = 5000;
const unsigned kDuplexEarlyBackDelayMs = 14000;
const unsigned kDuplexLateBackDelayMs = 12000;
const int kDuplexEarlyBackLastPage = 8;

void realSleep(unsigned ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The delay before page k (counted from 1) is released.
unsigned pageDelayMs(int k, bool duplex) {
    if (!duplex) return k == 1 ? kFirstPageDelayMs : kNextPageDelayMs;
    if (k % 2 == 1) return 0;
    return k <= kDuplexEarlyBackLastPage ? kDuplexEarlyBackDelayMs : kDuplexLateBackDelayMs;
}

// Every argument followed by one blank, the last included.
std::string commandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    return line;
}

// Starts argv[0] with execv; when stdoutFd is not negative it becomes the
// child's standard output.  Returns the child's pid, or -1 when fork fails.
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd) {
    // The vector is built before fork: the child of a threaded process may
    // only call async-signal-safe functions.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (stdoutFd >= 0) dup2(stdoutFd, STDOUT_FILENO);
        execv(args[0], args.data());
        _exit(kExecFailedStatus);
    }
    return pid;
}

// True when the child was collected and exited with status 0.
bool reapedCleanly(pid_t pid) {
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void waitChild(pid_t pid, bool tolerate) {
    if (!reapedCleanly(pid) && !tolerate) Z7_THROW(CPrintException, "waitpid() failed");
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// One run of the helper whose standard output is read as a line stream.
class PipedRun {
public:
    explicit PipedRun(const std::vector<std::string>& argv) {
        int fds[2];
        // Close-on-exec: children started by other threads must not hold
        // the write end, or our end of stream would wait for them.
        if (pipe2(fds, O_CLOEXEC) != 0) Z7_THROW(CPrintException, commandLine(argv));
        pid = spawn(argv, fds[1]);
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            Z7_THROW(CPrintException, commandLine(argv));
        }
        stream.reset(fdopen(fds[0], "r"));
        if (!stream) {
            close(fds[0]);
            reapedCleanly(pid);
            Z7_THROW(CPrintException, commandLine(argv));
        }
    }

    ~PipedRun() {
        if (pid > 0) {
            stream.reset();   // a helper still writing gets EPIPE and ends
            reapedCleanly(pid);
        }
    }

    // The next answer line: log lines are echoed and skipped; an empty
    // string at the end of the stream.
    std::string nextAnswer() {
        char piece[kAnswerBufferSize];
        while (std::fgets(piece, sizeof piece, stream.get())) {
            std::fputs(piece, stdout);
            if (piece[0] != kLogLineMark) return piece;
        }
        return std::string();
    }

    // Every answer line up to the end of the stream.
    std::string wholeAnswer() {
        std::string all;
        for (std::string line = nextAnswer(); !line.empty(); line = nextAnswer()) all += line;
        return all;
    }

    // Collects the helper and closes the stream, also when the wait fails.
    void finish(bool tolerate) {
        pid_t child = pid;
        pid = -1;
        std::unique_ptr<FILE, FileCloser> closing(stream.release());
        waitChild(child, tolerate);
    }

    pid_t child() const { return pid; }

private:
    pid_t pid = -1;
    std::unique_ptr<FILE, FileCloser> stream;
};

std::string withoutFinalNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

CPrint::CPrint(const std::string& helper, Sleeper sleep, std::vector<std::string> cancel)
    : helperPath(helper), sleeper(sleep ? std::move(sleep) : Sleeper(realSleep)),
      cancelCommands(std::move(cancel)) {}

std::vector<std::string> CPrint::defaultCancelCommands() {
    return {"/usr/bin/killall -TERM z7print.py",
            "/usr/bin/killall -KILL soffice.bin gs pdftops acroreadenscript convert anytopnm pnmtops "
            "pnmfile pnmflip"};
}

std::vector<std::string> CPrint::command(const std::vector<std::string>& options) const {
    std::vector<std::string> argv{helperPath, kJobOption};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(kVerboseOption);
    return argv;
}

void CPrint::run(const std::vector<std::string>& options) {
    std::vector<std::string> argv = command(options);
    pid_t pid = spawn(argv, -1);
    if (pid < 0 || !reapedCleanly(pid)) Z7_THROW(CPrintException, commandLine(argv));
    std::printf("run: ok\n");
}

std::string CPrint::query(const std::string& option) {
    PipedRun helper(command({option}));
    std::string answer = helper.wholeAnswer();
    helper.finish(false);
    return answer;
}

void CPrint::Open(const std::string& path) {
    std::printf("CPrint::Open:begin\n");
    run({"--prepare=" + path});
    std::printf("CPrint::Open:end\n");
}

int CPrint::GetNumPages() {
    return static_cast<int>(std::strtol(query("--page_count").c_str(), nullptr, 10));
}

int CPrint::GetNumPagesReal() {
    return static_cast<int>(std::strtol(query("--real_page_count").c_str(), nullptr, 10));
}

std::string CPrint::GetClassName() {
    return withoutFinalNewline(query("--class_name"));
}

std::string CPrint::GetMimeType() {
    return withoutFinalNewline(query("--mime_type"));
}

void CPrint::GetBoundingBox(int& x1, int& y1, int& x2, int& y2) {
    std::string answer = query("--bounding_box");
    if (std::sscanf(answer.c_str(), "%d,%d,%d,%d\n", &x1, &y1, &x2, &y2) != 4)
        Z7_THROW(CPrintException, "bad response " + answer);
}

void CPrint::SetPrintSettings(const std::string& pages, bool duplex, bool fit, PrintOrientation orientation) {
    std::vector<std::string> options{"--setup"};
    if (!pages.empty()) options.push_back("--pages=" + pages);
    if (duplex) options.push_back("--duplex");
    if (fit) {
        char scale[kScaleTextSize];
        std::snprintf(scale, sizeof scale, "%.2f", GetScaleFactor(orientation));
        options.push_back(std::string("--scale=") + scale);
        options.push_back("--center");
    } else if (GetClassName() == kImageClass) {
        options.push_back("--center");
    }
    if (orientation == LANDSCAPE) options.push_back("--landscape");
    run(options);
}

void CPrint::MakePreview() {
    run({"--preview"});
}

void CPrint::Close() {
    run({"--clear"});
}

int CPrint::Print(bool duplex) {
    cancelled = false;
    PipedRun helper(command({"--print"}));
    int pageCounter = 0;
    int result = 0;
    for (;;) {
        std::string line = helper.nextAnswer();
        int number = 0;
        if (line.empty()) {
            std::printf("CPrint::Print(): unexpected EOF condition on the pipe,page_counter == %d\n", pageCounter);
            result = pageCounter;
            break;
        }
        if (std::sscanf(line.c_str(), "total %d\n", &number) == 1) {
            std::printf("CPrint::Print(): total == %d\n", number);
            result = std::min(number, pageCounter);
            break;
        }
        if (std::sscanf(line.c_str(), "page %d\n", &number) != 1) continue;
        ++pageCounter;
        sleeper(pageDelayMs(pageCounter, duplex));
        // A page not yet released when Cancel killed the helper was never
        // printed and must not be charged.
        if (cancelled) {
            result = pageCounter - 1;
            break;
        }
        std::printf("CPrint::Print(): page_counter == %d, will start printing the next page\n", pageCounter);
        if (kill(helper.child(), SIGUSR1) != 0) {
            std::printf("CPrint::Print(): fail\n");
            result = pageCounter;
            break;
        }
    }
    helper.finish(cancelled);
    std::printf("CPrint::Print(): ret == %d\n", result);
    return result;
}

void CPrint::Cancel() {
    cancelled = true;
    for (const std::string& c : cancelCommands) {
        int ignored = std::system(c.c_str());
        (void)ignored;
    }
}

bool CPrint::isPrinterConnected() {
    static bool usbInitialised = false;
    if (!usbInitialised) {
        usb_init();
        usbInitialised = true;
    }
    usb_find_busses();
    usb_find_devices();
    for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
        for (struct usb_device* dev = bus->devices; dev; dev = dev->next)
            if (dev->descriptor.idVendor == kPrinterVendor && dev->descriptor.idProduct == kPrinterProduct)
                return true;
    return false;
}

double CPrint::GetScaleFactor(PrintOrientation orientation) {
    int x1, y1, x2, y2;
    GetBoundingBox(x1, y1, x2, y2);
    double w = std::abs(x2 - x1);
    double h = std::abs(y2 - y1);
    // An empty box would give an infinite factor and a page drawn at any size.
    if (w == 0 || h == 0) Z7_THROW(CPrintException, "empty bounding box");
    double pageWidth = orientation == LANDSCAPE ? kA4LongSide : kA4ShortSide;
    double pageHeight = orientation == LANDSCAPE ? kA4ShortSide : kA4LongSide;
    double margin = (GetClassName() == kImageClass || w > pageWidth || h > pageHeight) ? kFitMargin : 0;
    return std::min(pageHeight / (h + margin), pageWidth / (w + margin));
}

bool CPrint::NeedsFit(PrintOrientation orientation) {
    return GetScaleFactor(orientation) < 1;
}

PrintOrientation CPrint::GetOrientation() {
    int x1, y1, x2, y2;
    GetBoundingBox(x1, y1, x2, y2);
    return std::abs(y2 - y1) < std::abs(x2 - x1) ? LANDSCAPE : PORTRAIT;
}
