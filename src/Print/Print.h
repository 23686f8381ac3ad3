#pragma once
// The print driver: the program's side of the print helper script.
//
// Every operation is one run of the helper ("<helper> --job=0 <options> -v")
// started with execv; answers come back on a pipe as lines, log lines
// beginning with '*' are echoed and skipped.  The document never passes
// through this program.  Failures throw CPrintException by value; the only
// state between calls is `cancelled`.  There is no lock: Cancel is called
// from other threads while a job runs and works by killing the helper.

#include <functional>
#include <string>
#include <vector>

#include "Core/Exception.h"

// How a page lies on the A4 sheet.
enum PrintOrientation { PORTRAIT = 0, LANDSCAPE = 1 };

// A failed run of the helper or a bad answer; GetStdMsg() is the message
// itself (the command line, "waitpid() failed" or "bad response ...").
class CPrintException : public CException {
public:
    CPrintException(const std::string& file, int line, const std::string& message)
        : CException(file, line, message) {}
    std::string GetStdMsg() override { return message; }
};

class CPrint {
public:
    // Where the helper is installed.
    static const char* const kHelperPath;
    // Sleeps the given number of milliseconds; pacing goes through it.
    using Sleeper = std::function<void(unsigned ms)>;

    // The defaults are the kiosk's: the installed helper, real sleeps, and
    // the two killall commands of Cancel.  Tests pass a fixture helper, a
    // recording sleeper and kill commands aimed at their own fixture.
    explicit CPrint(const std::string& helperPath = kHelperPath,
                    Sleeper sleeper = Sleeper(),
                    std::vector<std::string> cancelCommands = defaultCancelCommands());

    // The shell commands Cancel runs, in order.
    static std::vector<std::string> defaultCancelCommands();

    // Prepares the document at `path` in the job slot ("--prepare=").
    void Open(const std::string& path);
    // Pages of the prepared document ("--page_count"); 0 without digits.
    int GetNumPages();
    // As GetNumPages, through "--real_page_count".
    int GetNumPagesReal();
    // The document's class ("image" for pictures), trailing newline removed.
    std::string GetClassName();
    // The document's MIME type, trailing newline removed.
    std::string GetMimeType();
    // The page box in points; throws "bad response <answer>" unless the
    // answer gives four integers.
    void GetBoundingBox(int& x1, int& y1, int& x2, int& y2);
    // Stores the page list ("" = all), sides, fit and orientation.
    void SetPrintSettings(const std::string& pages, bool duplex, bool fit, PrintOrientation orientation);
    // Has the helper draw the preview pictures for the current settings.
    void MakePreview();
    // Empties the job slot.
    void Close();
    // Prints the job page by page, releasing each page with SIGUSR1 after
    // the pacing delay; returns the number of pages released (at most the
    // helper's total).
    int Print(bool duplex);
    // Stops whatever run is under way by killing the helper and the
    // converters; a running Print then returns what it released so far.
    void Cancel();
    // True when the printer (USB 0924:420c) is on the bus.
    bool isPrinterConnected();
    // Factor that fits the page box on A4 in `orientation` (with a margin
    // for pictures and oversized pages); throws for an empty box.
    double GetScaleFactor(PrintOrientation orientation);
    // True when the page must shrink to fit.
    bool NeedsFit(PrintOrientation orientation);
    // LANDSCAPE when the page box is strictly wider than high.
    PrintOrientation GetOrientation();

private:
    std::vector<std::string> command(const std::vector<std::string>& options) const;
    void run(const std::vector<std::string>& options);
    std::string query(const std::string& option);

    std::string helperPath;
    Sleeper sleeper;
    std::vector<std::string> cancelCommands;
    bool cancelled = false;
};
