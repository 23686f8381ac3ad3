// z7-snapshot DIR: shows every dialog (later every screen) the way the
// kiosk shows it and saves the whole 1024x768 screen as DIR/<name>.png.
// Run from the build folder (glade/ and z7.rc) with DISPLAY set; the
// script tools/screenshots starts a private Xvfb for it.

#include <gtkmm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "Core/Exception.h"
#include "GUI/dialog.h"

namespace {

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
constexpr unsigned kPollMs = 20;
// Drawing has settled when the loop has been idle this long.
constexpr unsigned kSettleMs = 150;

std::string outDir;

void settle() {
    auto idleSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - idleSince < std::chrono::milliseconds(kSettleMs)) {
        gdk_display_sync(gdk_display_get_default());
        if (Gtk::Main::events_pending()) {
            Gtk::Main::iteration(false);
            idleSince = std::chrono::steady_clock::now();
        } else {
            ::usleep(kPollMs * 1000);
        }
    }
}

void saveScreen(const std::string& name) {
    settle();
    Glib::RefPtr<Gdk::Pixbuf> shot =
        Gdk::Pixbuf::create(Glib::RefPtr<Gdk::Drawable>(Gdk::Window::get_default_root_window()), 0, 0, kScreenWidth,
                            kScreenHeight);
    const std::string path = outDir + "/" + name + ".png";
    shot->save(path, "png");
    std::cout << path << std::endl;
}

// Once widget is on the screen, runs action from the main loop (inside the
// dialog's own modal run).
void whenShown(Gtk::Widget& widget, const std::function<void()>& action) {
    Glib::signal_timeout().connect(
        [&widget, action] {
            if (!widget.get_mapped()) return true;
            action();
            return false;
        },
        kPollMs);
}

Gtk::Widget* findById(Gtk::Widget& root, const std::string& id) {
    const char* name = gtk_buildable_get_name(GTK_BUILDABLE(root.gobj()));
    if (name != nullptr && id == name) return &root;
    if (auto* container = dynamic_cast<Gtk::Container*>(&root))
        for (Gtk::Widget* child : container->get_children())
            if (Gtk::Widget* found = findById(*child, id)) return found;
    return nullptr;
}

// A touch on the widget, through the X server.
void tap(Gtk::Widget& widget) {
    int width = 0, height = 0;
    widget.get_window()->get_size(width, height);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE})
        gdk_test_simulate_button(widget.get_window()->gobj(), width / 2, height / 2, 1, GdkModifierType(0), type);
}

void shootMessages(MessageDialog& dialog) {
    struct Shot {
        const char* name;
        const char* text;
        bool cancel;
    } shots[] = {
        {"message-ok", "Заберите готовые документы\nи оригинал!", false},
        {"message-ok-cancel", "Извините, сдача закончилась.\nВы можете использовать\nостаток кредита.", true},
    };
    for (const Shot& s : shots) {
        whenShown(dialog, [&] {
            saveScreen(s.name);
            dialog.response(Gtk::RESPONSE_OK);
            dialog.hide();
        });
        dialog.run(s.text, s.cancel, 0);
    }
}

void shootProgress(ProgressDialog& dialog) {
    std::atomic<bool> release{false};
    auto job = [&release] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        release = false;
    };
    whenShown(dialog, [&] {
        saveScreen("progress");
        release = true;
    });
    dialog.execute(job, "Выдача сдачи\nПожалуйста, подождите...");

    whenShown(dialog, [&] {
        saveScreen("progress-cancel");
        release = true;
    });
    dialog.execute_with_cancel(job, "Печать\nПожалуйста, подождите...", [] {});

    // After cancel: the job is asked to stop, the area waits insensitive.
    whenShown(dialog, [&] {
        if (Gtk::Widget* cancel = findById(dialog, "cancelButton")) tap(*cancel);
        saveScreen("progress-cancelled");
        release = true;
    });
    dialog.execute_with_cancel(job, "Печать\nПожалуйста, подождите...", [] {});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: z7-snapshot DIR (run in the build folder, with DISPLAY set)\n";
        return 2;
    }
    outDir = argv[1];
    int gtkArgc = 1;
    Gtk::RC::add_default_file("z7.rc");
    Gtk::Main kit(gtkArgc, argv);

    // The kiosk's screen behind the dialogs until the screens exist.
    Gtk::Window backdrop;
    backdrop.set_decorated(false);
    backdrop.set_default_size(kScreenWidth, kScreenHeight);
    backdrop.move(0, 0);
    backdrop.show();

    try {
        ProgressDialog* progress = ProgressDialog::create();
        MessageDialog* message = MessageDialog::create();
        if (progress == nullptr || message == nullptr) {
            std::cerr << "z7-snapshot: a dialog template lacks its root widget\n";
            return 1;
        }
        shootMessages(*message);
        shootProgress(*progress);
    } catch (CException& e) {
        std::cerr << "z7-snapshot: " << e.GetStdMsg() << ": " << e.message << "\n";
        return 1;
    }
    return 0;
}
