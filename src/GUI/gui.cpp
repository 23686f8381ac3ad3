#include "GUI/gui.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

GUI* GUI::inst = nullptr;

namespace {

// Holds the working directory a template build started in and returns to
// it when the build ends, also when the builder throws.
class WorkingDirectoryGuard {
public:
    WorkingDirectoryGuard() : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~WorkingDirectoryGuard() {
        if (saved_ < 0) return;
        if (::fchdir(saved_) != 0) g_warning("cannot return to the working directory: %s", std::strerror(errno));
        ::close(saved_);
    }
    bool valid() const { return saved_ >= 0; }
    WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
    WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

private:
    int saved_;
};

[[noreturn]] void refuse(const std::string& file, const std::string& reason) {
    Z7_THROW(CTemplateException, file + ": " + reason);
}

}  // namespace

GUI* GUI::instance() {
    if (inst == nullptr) inst = new GUI();
    return inst;
}

Glib::RefPtr<Gtk::Builder> GUI::buildTemplate(const std::string& file) {
    // The toolkit reads its resource files ("z7.rc", registered relative to
    // the program's directory) when its settings are first needed.  Should
    // that be inside the template directory, the file would not be found
    // and every window would lose the kiosk's look, so read them now.
    Gtk::Settings::get_default();

    WorkingDirectoryGuard guard;
    if (!guard.valid()) refuse(file, std::string("cannot note the working directory: ") + std::strerror(errno));
    if (::chdir(kTemplateDir) != 0)
        refuse(file, std::string("cannot enter ") + kTemplateDir + ": " + std::strerror(errno));

    std::unique_ptr<char[]> text;
    int length = 0;
    decrypt_file(file, &text, &length);

    try {
        return Gtk::Builder::create_from_string(std::string(text.get(), std::size_t(length)));
    } catch (const Glib::Error& e) {
        refuse(file, "the builder refused it: " + std::string(e.what()));
    }
}
