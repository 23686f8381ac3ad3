#pragma once
// The GUI shell.  For now it holds what every screen and dialog needs to
// build itself: the table of window templates and
// create_widget_from_crypted_file.  Everything here runs in the GUI thread.

#include <gtkmm.h>

#include <string>

#include "GUI/tea.h"

// One row of the template table: the file below kTemplateDir and the name
// of its root widget.
struct WindowTemplate {
    const char* file;
    const char* root;
};

// Directory of the templates, below the program's working directory.
constexpr const char* kTemplateDir = "glade";

namespace Templates {
constexpr WindowTemplate progressDialog{"progressDialog.gte", "dialog"};
constexpr WindowTemplate messageDialog{"messageDialog.gte", "dialog"};
constexpr WindowTemplate startup{"startup.gte", "vbox1"};
constexpr WindowTemplate serviceMenu{"w_service_menu.gte", "content"};
constexpr WindowTemplate index{"index.gte", "z7"};
constexpr WindowTemplate mainMenu{"w_main.gte", "content"};
constexpr WindowTemplate copy{"w_copy.gte", "content"};
constexpr WindowTemplate print{"w_print.gte", "content"};
constexpr WindowTemplate fileChooser{"w_filechooser.gte", "content"};
constexpr WindowTemplate keyboard{"keyboard.gte", "rootwnd"};
}  // namespace Templates

class GUI {
public:
    // The singleton, created on the first call and never destroyed.
    static GUI* instance();

    // Builds the template file (in kTemplateDir) and returns its root
    // widget as a new T constructed on the toolkit object and the builder,
    // or null when the template has no object of that name.  Throws
    // CTemplateException naming the file when the template cannot be read
    // or the builder refuses it (the message carries the builder's reason).
    template <class T>
    T* create_widget_from_crypted_file(const std::string& file, const std::string& root);

private:
    GUI() = default;

    // Steps 1-5 of building a template: deciphers it and hands the text to
    // a builder running inside kTemplateDir, so relative file names in the
    // template (icons) resolve there.  The working directory is restored on
    // every path.
    Glib::RefPtr<Gtk::Builder> buildTemplate(const std::string& file);

    static GUI* inst;
};

template <class T>
T* GUI::create_widget_from_crypted_file(const std::string& file, const std::string& root) {
    Glib::RefPtr<Gtk::Builder> builder = buildTemplate(file);
    T* widget = nullptr;
    builder->get_widget_derived(root, widget);
    return widget;
}
