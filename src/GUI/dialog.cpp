#include "GUI/dialog.h"

#include <iostream>
#include <functional>
#include <thread>

#include "GUI/gui.h"

namespace {

// The response a job's dialog gives when the job ends without / after a
// cancel press.
constexpr int kJobCompleted = 1;
constexpr int kJobCancelled = 0;

// The toolkit follows a quick second tap with a double-press event.  Only
// the first press counts: the extra event would otherwise answer the next
// dialog shown right after this one.
bool isFirstPress(const GdkEventButton* event) {
    return event == nullptr || event->type == GDK_BUTTON_PRESS;
}

}  // namespace

// ---------------------------------------------------------------- MessageDialog

MessageDialog* MessageDialog::create() {
    return GUI::instance()->create_widget_from_crypted_file<MessageDialog>(Templates::messageDialog.file,
                                                                           Templates::messageDialog.root);
}

MessageDialog::MessageDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : Gtk::Dialog(cobject) {
    builder->get_widget("okLabel", okLabel);
    builder->get_widget("cancelLabel", cancelLabel);
    builder->get_widget("message", messageLabel);
    builder->get_widget("okButton", okButton);
    builder->get_widget("cancelButton", cancelButton);
    if (okButton) okButton->signal_button_press_event().connect(sigc::mem_fun(*this, &MessageDialog::onOkButtonClicked));
    if (cancelButton)
        cancelButton->signal_button_press_event().connect(sigc::mem_fun(*this, &MessageDialog::onCancelButtonClicked));
}

int MessageDialog::run(const std::string& text, bool cancel, int timeout) {
    secondsLeft = timeout;
    if (cancelButton) cancelButton->set_visible(cancel);
    if (messageLabel) messageLabel->set_text(text);
    return Gtk::Dialog::run();
}

void MessageDialog::on_show() {
    Gtk::Dialog::on_show();
    timerConnection = Glib::signal_timeout().connect(sigc::mem_fun(*this, &MessageDialog::onTimer), tickMs);
}

void MessageDialog::on_hide() {
    Gtk::Dialog::on_hide();
    timerConnection.disconnect();
}

bool MessageDialog::onTimer() {
    if (secondsLeft <= 0) return true;
    if (--secondsLeft == 0) answer(Gtk::RESPONSE_OK);
    return true;
}

bool MessageDialog::onOkButtonClicked(GdkEventButton* event) {
    if (!isFirstPress(event)) return true;
    answer(Gtk::RESPONSE_OK);
    return true;
}

bool MessageDialog::onCancelButtonClicked(GdkEventButton* event) {
    if (!isFirstPress(event)) return true;
    answer(Gtk::RESPONSE_CANCEL);
    return true;
}

// The response ends the modal run; hiding first would end it with "none".
void MessageDialog::answer(int response) {
    secondsLeft = 0;
    this->response(response);
    hide();
}

// --------------------------------------------------------------- ProgressDialog

ProgressDialog* ProgressDialog::create() {
    return GUI::instance()->create_widget_from_crypted_file<ProgressDialog>(Templates::progressDialog.file,
                                                                            Templates::progressDialog.root);
}

ProgressDialog::ProgressDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : Gtk::Dialog(cobject), completeDispatcher(new Glib::Dispatcher()) {
    builder->get_widget("progressbar", progressBar);
    builder->get_widget("cancelButton", cancelButton);
    builder->get_widget("message", messageLabel);
    completeDispatcher->connect(sigc::mem_fun(*this, &ProgressDialog::onThreadComplete));
    if (cancelButton)
        cancelButton->signal_button_press_event().connect(sigc::mem_fun(*this, &ProgressDialog::onCancelButtonClicked));
}

void ProgressDialog::execute(const sigc::slot<void>& job, const std::string& text) {
    runJob(job, text, false);
}

int ProgressDialog::execute_with_cancel(const sigc::slot<void>& job, const std::string& text,
                                        const sigc::slot<void>& cancel) {
    cancelSlot = cancel;
    return runJob(job, text, true);
}

int ProgressDialog::runJob(const sigc::slot<void>& job, const std::string& text, bool withCancel) {
    std::cout << "execute: " << std::this_thread::get_id() << std::endl;
    result = kJobCompleted;
    runningJob = job;
    // Detached: the dialog lives for the whole process, and the job's end
    // comes back through completeDispatcher, not through a join.
    std::thread(&ProgressDialog::asyncFunction, this, std::cref(runningJob)).detach();

    if (progressBar) progressBar->set_fraction(0);
    if (cancelButton) {
        cancelButton->set_visible(withCancel);
        cancelButton->set_sensitive(withCancel);
    }
    if (messageLabel) messageLabel->set_text(text);
    return Gtk::Dialog::run();
}

// Runs on the worker thread: touches no widget.  A job that throws must
// still end the dialog, or the kiosk would hang behind it.
void ProgressDialog::asyncFunction(const sigc::slot<void>& job) {
    try {
        if (!job.empty()) job();
    } catch (...) {
        std::cout << "asyncFunction: the job ended with an exception" << std::endl;
    }
    completeDispatcher->emit();
}

void ProgressDialog::onThreadComplete() {
    std::cout << "complete: " << std::this_thread::get_id() << std::endl;
    response(result);
    hide();
}

// Cancel only asks the job to stop; the job's end closes the dialog.
bool ProgressDialog::onCancelButtonClicked(GdkEventButton* event) {
    if (!isFirstPress(event)) return true;
    result = kJobCancelled;
    if (cancelButton) cancelButton->set_sensitive(false);
    if (!cancelSlot.empty()) cancelSlot();
    return true;
}

bool ProgressDialog::onTimer() {
    if (progressBar) progressBar->pulse();
    return true;
}

void ProgressDialog::on_show() {
    Gtk::Dialog::on_show();
    timerConnection = Glib::signal_timeout().connect(sigc::mem_fun(*this, &ProgressDialog::onTimer), kPulseMs);
}

void ProgressDialog::on_hide() {
    Gtk::Dialog::on_hide();
    timerConnection.disconnect();
}
