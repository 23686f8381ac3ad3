#pragma once
// GUI tests against real windows: each test process starts its own Xvfb
// (the server picks a free display number itself, so tests may run in
// parallel and need no X server of the machine), opens the toolkit on it
// with the kiosk's z7.rc, and drives widgets with synthesised pointer events.

#include <gtkmm.h>

#include <functional>
#include <string>

namespace z7test {

// Starts Xvfb at the kiosk's screen size and the toolkit on it, once per
// process, after making runtimeDir (where glade/ and z7.rc lie) the working
// directory.  The server ends with the process.
void startGui(const std::string& runtimeDir);

// Starts a private Xvfb of the given geometry ("1024x768x24"), sets DISPLAY
// to it and returns the display name (":N").  Throws std::runtime_error when
// the server does not come up.
std::string startXvfb(const std::string& geometry);

// Runs the main loop until done() holds or timeoutMs passes; returns done().
bool runUntil(const std::function<bool()>& done, unsigned timeoutMs = 5000);

// Runs action once from the main loop as soon as widget is on the screen.
// Use it to act on a modal dialog from inside its run().
void whenMapped(Gtk::Widget& widget, const std::function<void()>& action);

// Sends a press and a release of the first pointer button to the centre of
// widget's own window, through the X server like a touch would.
void tap(Gtk::Widget& widget);

// The descendant of root whose name (its template id or widget name) is name, or null.
Gtk::Widget* findByName(Gtk::Widget& root, const std::string& name);

}  // namespace z7test
