/*
 * Gives GUI tests a private Xvfb with the toolkit on it, and helpers to drive the main loop and
 * widgets. startXvfb forks Xvfb with a pipe for -displayfd, reads the display number back and sets
 * DISPLAY. The XvfbServer held in server kills and reaps that child at exit, or when startXvfb
 * runs again. startGui must come first, since the other helpers need its Gtk::Main.
 */
#include "GuiHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace z7test {

namespace {

constexpr int kXvfbStartMs = 15000;
constexpr const char* kKioskScreen = "1024x768x24";
constexpr unsigned kPollMs = 10;

// The server of this process; ended when the process ends normally, and by
// the kernel (parent-death signal) when it does not.
class XvfbServer {
public:
    explicit XvfbServer(pid_t pid) : pid_(pid) {}
    // SIGTERM then waitpid, so the server is reaped rather than left as a zombie while the process
    // ends.
    ~XvfbServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_;
};

std::unique_ptr<XvfbServer> server;

[[noreturn]] void execXvfb(int displayFd, const std::string& geometry) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
    }
    const std::string fd = std::to_string(displayFd);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
}

// Reads the display number the server writes once it accepts clients.
std::string readDisplayNumber(int fd) {
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kXvfbStartMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits at most kPollMs * 10 = 100 ms per try, so the 15 s deadline is checked at least
        // that often.
        if (::poll(&p, 1, int(kPollMs * 10)) <= 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        // End of file comes once every write end is closed, as when exec fails and the child exits
        // with 127; the empty result then makes startXvfb throw.
        if (n <= 0) break;
        if (c == '\n') return number;
        number += c;
    }
    return {};
}

// The builder keeps a widget's id apart from its widget name.
bool nameMatches(Gtk::Widget& w, const std::string& name) {
    const char* id = gtk_buildable_get_name(GTK_BUILDABLE(w.gobj()));
    return (id != nullptr && name == id) || w.get_name() == name;
}

}  // namespace

std::string startXvfb(const std::string& geometry) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe for Xvfb failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork for Xvfb failed");
    if (pid == 0) {
        ::close(fds[0]);
        execXvfb(fds[1], geometry);
    }
    ::close(fds[1]);
    // Held before reading, so even when the number never arrives and the throw below is taken, the
    // child is still killed and reaped at exit.
    server.reset(new XvfbServer(pid));
    std::string number = readDisplayNumber(fds[0]);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
    std::string display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    return display;
}

void startGui(const std::string& runtimeDir) {
    // Set only at the end, so a failed chdir or Xvfb start throws and a later call tries again.
    static bool started = false;
    if (started) return;
    if (::chdir(runtimeDir.c_str()) != 0) throw std::runtime_error("cannot enter " + runtimeDir);
    startXvfb(kKioskScreen);
    Gtk::RC::add_default_file("z7.rc");
    // Static, so the argc and argv references handed to Gtk::Main stay valid for the life of the
    // process.
    static int argc = 1;
    static char arg0[] = "z7-gui-test";
    static char* argvStore[] = {arg0, nullptr};
    static char** argv = argvStore;
    // Kept for the life of the process, as in the kiosk.
    new Gtk::Main(argc, argv);
    started = true;
}

bool runUntil(const std::function<bool()>& done, unsigned timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (Gtk::Main::events_pending())
            Gtk::Main::iteration(false);
        else
            ::usleep(kPollMs * 100);
    }
    return done();
}

void whenMapped(Gtk::Widget& widget, const std::function<void()>& action) {
    Glib::signal_timeout().connect(
        [&widget, action]() {
            // Returning true keeps the 10 ms timer polling; returning false below removes it, so
            // action runs only once.
            if (!widget.get_mapped()) return true;
            // Waits until the X server has handled all queued requests, so the widget is really on
            // screen before action taps it.
            gdk_display_sync(gdk_display_get_default());
            action();
            return false;
        },
        kPollMs);
}

void tap(Gtk::Widget& widget) {
    Glib::RefPtr<Gdk::Window> window = widget.get_window();
    if (!window) throw std::runtime_error("tap: widget " + widget.get_name() + " has no window");
    int width = 0, height = 0;
    window->get_size(width, height);
    // Coordinates are relative to the window: a 200 × 96 window is pressed at (100, 48).
    gdk_test_simulate_button(window->gobj(), width / 2, height / 2, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
    gdk_test_simulate_button(window->gobj(), width / 2, height / 2, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
    gdk_display_sync(gdk_display_get_default());
}

Gtk::Widget* findByName(Gtk::Widget& root, const std::string& name) {
    if (nameMatches(root, name)) return &root;
    auto* container = dynamic_cast<Gtk::Container*>(&root);
    if (container == nullptr) return nullptr;
    for (Gtk::Widget* child : container->get_children())
        if (Gtk::Widget* found = findByName(*child, name)) return found;
    return nullptr;
}

}  // namespace z7test
