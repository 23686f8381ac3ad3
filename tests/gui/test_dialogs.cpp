// The message and progress dialogs as real windows under Xvfb, built from
// the enciphered templates and answered by synthesised taps.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "GUI/dialog.h"
#include "GuiHarness.h"

using namespace z7test;
using Clock = std::chrono::steady_clock;

namespace {

// A short tick keeps the countdown cases fast; the one-second default is
// tried once.
constexpr unsigned kFastTickMs = 40;
constexpr unsigned kWaitForJobMs = 10000;

Gtk::Widget& widget(Gtk::Widget& root, const char* name) {
    Gtk::Widget* w = findByName(root, name);
    if (w == nullptr) throw std::runtime_error(std::string("no widget ") + name);
    return *w;
}

class MessageDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        startGui(Z7_RUNTIME_DIR);
        dialog = MessageDialog::create();
        ASSERT_NE(dialog, nullptr);
        dialog->setTickInterval(kFastTickMs);
    }

    // Runs a message and returns its response and how long it stayed.
    int runTimed(const std::string& text, bool cancel, int timeout, long* elapsedMs) {
        auto start = Clock::now();
        int response = dialog->run(text, cancel, timeout);
        *elapsedMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        return response;
    }

    MessageDialog* dialog = nullptr;
};

TEST_F(MessageDialogTest, ShowsTheTextAndAnswersTheTappedButton) {
    struct Case {
        const char* why;
        bool cancel;
        const char* tapped;
        int response;
    } cases[] = {
        {"OK alone", false, "okButton", Gtk::RESPONSE_OK},
        {"OK beside cancel", true, "okButton", Gtk::RESPONSE_OK},
        {"cancel", true, "cancelButton", Gtk::RESPONSE_CANCEL},
    };
    const std::string text = "Заберите готовые документы\nи оригинал!";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        bool checked = false;
        whenMapped(*dialog, [&] {
            EXPECT_EQ(static_cast<Gtk::Label&>(widget(*dialog, "message")).get_text(), text);
            EXPECT_TRUE(widget(*dialog, "okButton").get_mapped());
            EXPECT_EQ(widget(*dialog, "cancelButton").get_mapped(), c.cancel);
            checked = true;
            tap(widget(*dialog, c.tapped));
        });
        EXPECT_EQ(dialog->run(text, c.cancel, 0), c.response);
        EXPECT_TRUE(checked);
        EXPECT_FALSE(dialog->get_visible());
    }
}

// Two quick taps on OK at the same spot, one on each of two messages: the
// toolkit follows the second press with a double-press event, which must not
// answer a third message shown right after them (the end of work shows
// messages back to back).
TEST_F(MessageDialogTest, QuickSecondTapDoesNotAnswerTheNextMessage) {
    for (const char* text : {"Извините, сдача закончилась.", "Сдача выдана"}) {
        whenMapped(*dialog, [&] { tap(widget(*dialog, "okButton")); });
        EXPECT_EQ(dialog->run(text, false, 0), Gtk::RESPONSE_OK);
    }
    bool stillShown = false;
    whenMapped(*dialog, [&] {
        Glib::signal_timeout().connect_once(
            [&] {
                stillShown = dialog->get_mapped();
                tap(widget(*dialog, "cancelButton"));
            },
            5 * kFastTickMs);
    });
    EXPECT_EQ(dialog->run("Заберите готовые документы\nи оригинал!", true, 0), Gtk::RESPONSE_CANCEL);
    EXPECT_TRUE(stillShown);
}

TEST_F(MessageDialogTest, TimeoutZeroStaysUntilAnswered) {
    const unsigned waitedTicks = 10;
    bool stillShown = false;
    whenMapped(*dialog, [&] {
        Glib::signal_timeout().connect_once(
            [&] {
                stillShown = dialog->get_mapped();
                tap(widget(*dialog, "cancelButton"));
            },
            waitedTicks * kFastTickMs);
    });
    EXPECT_EQ(dialog->run("Нет бумаги", true, 0), Gtk::RESPONSE_CANCEL);
    EXPECT_TRUE(stillShown);
}

TEST_F(MessageDialogTest, TimeoutClosesWithOkAfterItsTicks) {
    for (int timeout : {1, 3, 1}) {
        SCOPED_TRACE("timeout " + std::to_string(timeout));
        long elapsed = 0;
        // The cancel button is shown: a timeout still answers OK.
        EXPECT_EQ(runTimed("Сделайте копию", true, timeout, &elapsed), Gtk::RESPONSE_OK);
        EXPECT_GE(elapsed, long(timeout * kFastTickMs));
        EXPECT_FALSE(dialog->get_visible());
    }
}

// After a timed message the countdown is set anew: the next one stays.
TEST_F(MessageDialogTest, CountdownDoesNotCarryOver) {
    long elapsed = 0;
    EXPECT_EQ(runTimed("1", false, 2, &elapsed), Gtk::RESPONSE_OK);
    bool stillShown = false;
    whenMapped(*dialog, [&] {
        Glib::signal_timeout().connect_once(
            [&] {
                stillShown = dialog->get_mapped();
                tap(widget(*dialog, "okButton"));
            },
            5 * kFastTickMs);
    });
    EXPECT_EQ(dialog->run("2", false, 0), Gtk::RESPONSE_OK);
    EXPECT_TRUE(stillShown);
}

TEST_F(MessageDialogTest, OneSecondTimeoutWithTheRealTick) {
    dialog->setTickInterval(MessageDialog::kTickMs);
    long elapsed = 0;
    EXPECT_EQ(runTimed("Сдача выдана", false, 1, &elapsed), Gtk::RESPONSE_OK);
    EXPECT_GE(elapsed, long(MessageDialog::kTickMs));
}

class ProgressDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        startGui(Z7_RUNTIME_DIR);
        dialog = ProgressDialog::create();
        ASSERT_NE(dialog, nullptr);
        dialog->signal_map().connect([this] { ++shown; });
    }

    ProgressDialog* dialog = nullptr;
    int shown = 0;
};

TEST_F(ProgressDialogTest, JobEndingAtOnceStillShowsTheDialogAndGives1) {
    int cancels = 0;
    EXPECT_EQ(dialog->execute_with_cancel([] {}, "Выдача сдачи", [&] { ++cancels; }), 1);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(cancels, 0);
    EXPECT_FALSE(dialog->get_visible());

    dialog->execute(sigc::slot<void>(), "Пустое задание");
    EXPECT_EQ(shown, 2);
    EXPECT_FALSE(dialog->get_visible());
}

// The job runs on a worker while the GUI thread keeps serving its timers;
// the dialog shows the text, pulses, and has no cancel without a cancel slot.
TEST_F(ProgressDialogTest, JobRunsOnAWorkerWhileTheLoopGoesOn) {
    // A cancellable job first, so that the plain one must hide the area again.
    EXPECT_EQ(dialog->execute_with_cancel([] {}, "первое", [] {}), 1);

    std::atomic<bool> release{false};
    std::thread::id jobThread;
    int guiTicks = 0;
    bool cancelShown = true;
    std::string text;
    auto& bar = static_cast<Gtk::ProgressBar&>(widget(*dialog, "progressbar"));
    int pulses = 0;
    bar.signal_expose_event().connect([&](GdkEventExpose*) {
        ++pulses;
        return false;
    });
    Glib::signal_timeout().connect([&] { return ++guiTicks < 1000; }, 5);
    whenMapped(*dialog, [&] {
        cancelShown = widget(*dialog, "cancelButton").get_mapped();
        text = static_cast<Gtk::Label&>(widget(*dialog, "message")).get_text();
        Glib::signal_timeout().connect_once([&] { release = true; }, 300);
    });
    dialog->execute(
        [&] {
            jobThread = std::this_thread::get_id();
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        },
        "Копирование\nПожалуйста, подождите...");
    EXPECT_TRUE(release);
    EXPECT_NE(jobThread, std::this_thread::get_id());
    EXPECT_NE(jobThread, std::thread::id());
    EXPECT_FALSE(cancelShown);
    EXPECT_EQ(text, "Копирование\nПожалуйста, подождите...");
    EXPECT_GT(guiTicks, 10) << "the main loop stood still during the job";
    EXPECT_GT(pulses, 2) << "the activity bar did not move";
}

TEST_F(ProgressDialogTest, CancelPressedTwiceAsksOnceAndGives0) {
    std::atomic<bool> stopAsked{false}, release{false};
    int cancels = 0;
    bool insensitiveAfterFirst = false;
    whenMapped(*dialog, [&] {
        Gtk::Widget& cancel = widget(*dialog, "cancelButton");
        EXPECT_TRUE(cancel.get_mapped());
        EXPECT_TRUE(cancel.is_sensitive());
        tap(cancel);
        runUntil([&] { return cancels == 1; });
        insensitiveAfterFirst = !cancel.is_sensitive();
        tap(cancel);
        // Give the second press every chance to arrive before the job ends.
        runUntil([] { return false; }, 200);
        release = true;
    });
    int response = dialog->execute_with_cancel(
        [&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        },
        "Печать", [&] {
            ++cancels;
            stopAsked = true;
        });
    EXPECT_EQ(response, 0);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(stopAsked);
    EXPECT_TRUE(insensitiveAfterFirst);
    EXPECT_FALSE(dialog->get_visible());
}

TEST_F(ProgressDialogTest, JobThatThrowsStillEndsTheDialog) {
    EXPECT_EQ(dialog->execute_with_cancel([] { throw std::runtime_error("board lost"); }, "Обновление", [] {}), 1);
    dialog->execute([] { throw 42; }, "Обновление");
    EXPECT_EQ(shown, 2);
    EXPECT_FALSE(dialog->get_visible());
}

}  // namespace

// The kiosk look from z7.rc reaches the dialogs: a broken resource file
// only prints a warning and leaves the toolkit's grey defaults.
class LookTest : public MessageDialogTest {};

TEST_F(LookTest, DialogsWearTheKioskLook) {
    constexpr int kScreenWidth = 1024, kScreenHeight = 768;
    constexpr int kMinTouchHeight = 96, kMinTouchWidth = 200;
    whenMapped(*dialog, [&] {
        struct Colour {
            const char* widget;
            const char* bg;
        } colours[] = {{"okButton", "#2E7D32"}, {"cancelButton", "#C62828"}, {"panel", "#FFFFFF"}};
        for (const Colour& c : colours) {
            SCOPED_TRACE(c.widget);
            Gdk::Color expected(c.bg), got = widget(*dialog, c.widget).get_style()->get_bg(Gtk::STATE_NORMAL);
            EXPECT_EQ(got.to_string(), expected.to_string());
        }
        for (const char* touch : {"okButton", "cancelButton"}) {
            SCOPED_TRACE(touch);
            Gtk::Allocation a = widget(*dialog, touch).get_allocation();
            EXPECT_GE(a.get_height(), kMinTouchHeight);
            EXPECT_GE(a.get_width(), kMinTouchWidth);
        }
        int x = 0, y = 0, w = 0, h = 0;
        dialog->get_window()->get_origin(x, y);
        dialog->get_window()->get_size(w, h);
        EXPECT_GE(x, 0);
        EXPECT_GE(y, 0);
        EXPECT_LE(x + w, kScreenWidth);
        EXPECT_LE(y + h, kScreenHeight);

        // The message font is a real, large DejaVu face with Cyrillic letters.
        Gtk::Widget& message = widget(*dialog, "message");
        Pango::FontDescription wanted = message.get_style()->get_font();
        EXPECT_EQ(wanted.get_family(), "DejaVu Sans");
        EXPECT_GE(wanted.get_size() / Pango::SCALE, 20);
        Glib::RefPtr<Pango::Font> font = message.get_pango_context()->load_font(wanted);
        ASSERT_TRUE(font);
        EXPECT_EQ(font->describe().get_family(), "DejaVu Sans");
        Glib::RefPtr<Pango::Coverage> coverage = font->get_coverage(Pango::Language("ru"));
        for (gunichar ch : {0x0416u /* Ж */, 0x044Fu /* я */, 0x0451u /* ё */})
            EXPECT_EQ(coverage->get(int(ch)), Pango::COVERAGE_EXACT) << std::hex << ch;
        tap(widget(*dialog, "okButton"));
    });
    EXPECT_EQ(dialog->run("Жёлтая бумага закончилась", true, 0), Gtk::RESPONSE_OK);
}
