#pragma once
// The two modal dialogs every screen uses.  Each exists once, is built from
// its window template at start and is reused; both run only in the GUI
// thread.  Responses are the toolkit's: OK -5, cancel -6.

#include <gtkmm.h>

#include <memory>
#include <string>

// A text with OK and, per message, cancel; it can close itself with OK after
// a number of one-second ticks.
class MessageDialog : public Gtk::Dialog {
public:
    // Interval of the countdown tick.
    static constexpr unsigned kTickMs = 1000;

    // Builds the dialog from "messageDialog.gte".
    static MessageDialog* create();

    MessageDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Shows text modally, with the cancel touch area if cancel is true, and
    // returns the response: -5 on OK or when timeout seconds (0: never) have
    // ticked away, -6 on cancel.
    int run(const std::string& text, bool cancel, int timeout);

    // Changes the tick interval from the next show on (tests shorten it).
    void setTickInterval(unsigned ms) { tickMs = ms; }

protected:
    void on_show() override;
    void on_hide() override;

private:
    bool onOkButtonClicked(GdkEventButton* event);
    bool onCancelButtonClicked(GdkEventButton* event);
    bool onTimer();
    void answer(int response);

    Gtk::Label* okLabel = nullptr;
    Gtk::Label* cancelLabel = nullptr;
    Gtk::Label* messageLabel = nullptr;
    Gtk::EventBox* okButton = nullptr;
    Gtk::EventBox* cancelButton = nullptr;
    sigc::connection timerConnection;
    int secondsLeft = 0;
    unsigned tickMs = kTickMs;
};

// A text and an activity bar while a job runs on a worker thread; the dialog
// ends when the job has ended, never earlier.  Optionally a cancel touch area
// that asks the job to stop.
class ProgressDialog : public Gtk::Dialog {
public:
    // Interval of the activity bar's pulse.
    static constexpr unsigned kPulseMs = 30;

    // Builds the dialog from "progressDialog.gte".
    static ProgressDialog* create();

    ProgressDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Runs job on a worker thread while the dialog shows text without a
    // cancel touch area; returns when the job has ended.
    void execute(const sigc::slot<void>& job, const std::string& text);

    // As execute, with a cancel touch area that calls cancel (in the GUI
    // thread, once) and then waits for the job to end.  Returns 1 if the job
    // ended without a cancel press, 0 after one.
    int execute_with_cancel(const sigc::slot<void>& job, const std::string& text, const sigc::slot<void>& cancel);

protected:
    void on_show() override;
    void on_hide() override;

private:
    // Starts the worker and runs the dialog modally until the job has ended.
    int runJob(const sigc::slot<void>& job, const std::string& text, bool withCancel);
    // Worker thread: runs the job, then reports its end (also when it threw).
    void asyncFunction(const sigc::slot<void>& job);
    void onThreadComplete();
    bool onCancelButtonClicked(GdkEventButton* event);
    bool onTimer();

    std::unique_ptr<Glib::Dispatcher> completeDispatcher;
    sigc::connection timerConnection;
    Gtk::ProgressBar* progressBar = nullptr;
    Gtk::EventBox* cancelButton = nullptr;
    Gtk::Label* messageLabel = nullptr;
    sigc::slot<void> cancelSlot;
    int result = 1;
    // The job of the running worker.  Copied and destroyed only in the GUI
    // thread: copying a slot touches the objects it is bound to, which are
    // not guarded against other threads.
    sigc::slot<void> runningJob;
};
