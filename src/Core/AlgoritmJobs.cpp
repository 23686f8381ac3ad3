// The paid jobs: a copy on the copier and a document through the print
// driver.  Each runs on a worker thread, charges only what was produced and
// reports failure as a Russian text for the customer.

#include "Core/Algoritm.h"

#include <pthread.h>

#include <iostream>
#include <sstream>

#include "UsbProtocol/UsbProtocol.h"

std::atomic<bool> stop_print_errors_control{false};

namespace {

const char kErrBlocked[] = "автомат заблокирован";
const char kErrCopyFailed[] = "автомат неисправен";
const char kErrPrintFailed[] = "сбой алгоритма печати";
// The first letter is a Latin "c": the customer has always seen it so.
const char kErrPrinterStuck[] = "cбой принтера";
// Polls of state 0 after printing that tell the copier is done.
const int kReadyPollsNeeded = 7;

// "1,3,4" for the set entries of pages; "" when none is set.
std::string pageList(const std::vector<bool>& pages) {
    std::string list;
    for (size_t i = 0; i < pages.size(); ++i)
        if (pages[i]) list += std::to_string(i) + ",";
    if (!list.empty()) list.pop_back();
    return list;
}

}  // namespace

void PrintParams::reset() {
    orientation = PORTRAIT;
    fit = false;
    duplex = false;
    currentPage = 1;
    resetPages();
}

void PrintParams::resetPages() {
    pages.resize(size_t(pageCount < 0 ? 0 : pageCount) + 1, false);
    for (int i = 1; i <= pageCount; ++i) pages[i] = true;
}

int PrintParams::selectedPages() const {
    int n = 0;
    for (int i = 1; i <= pageCount && i < int(pages.size()); ++i)
        if (pages[i]) ++n;
    return n;
}

void CAlgoritm::makeCopy(CopyParams p, std::string* error) {
    try {
        std::cout << "makeCopy: " << p.count << ", " << (p.duplex ? 1 : 0) << ", " << p.scale << std::endl;
        error->clear();
        if (isBlocked(nullptr)) {
            changeAllowed = true;
            *error = kErrBlocked;
            return;
        }
        unsigned sum = getCopySum(p);
        if (sum > balance) return;
        if (p.duplex && scanSide2Dispatcher == nullptr) {
            // Nobody could ask the customer to turn the sheet: refuse before
            // the first side is made rather than wait for ever.
            std::cout << "makeCopy: no second-side notifier" << std::endl;
            changeAllowed = true;
            *error = kErrCopyFailed;
            return;
        }
        xerox.Copy(p.count, p.scale, p.brightness, p.duplex);
        if (p.duplex) {
            XeroxState state;
            xerox.GetCopyState(state);
            *error = processXeroxError(state);
            if (!error->empty()) {
                std::cout << "Err1: " << *error << std::endl;
                return;
            }
            waitForSecondSide();
            xerox.CopySide2();
        }
        XeroxState state;
        xerox.GetCopyState(state);
        *error = processXeroxError(state);
        if (!error->empty()) {
            std::cout << "Err2: " << *error << std::endl;
            return;
        }
        chargeCredit(sum);
        onCopyDone(p);
    } catch (...) {
        std::cout << "Copy exception..." << std::endl;
        changeAllowed = true;
        *error = kErrCopyFailed;
    }
}

void CAlgoritm::waitForSecondSide() {
    scanSide2Go = false;
    scanSide2Dispatcher->emit();
    while (!scanSide2Go) mSleep(wiring_.side2PollMs);
}

void CAlgoritm::setScanSide2Dispatcher(Glib::Dispatcher* d) { scanSide2Dispatcher = d; }

void CAlgoritm::startScanSide2() { scanSide2Go = true; }

void CAlgoritm::onCopyDone(CopyParams p) {
    changeAllowed = true;
    paperLeft.Dec(p.count);
    unsigned pages = p.duplex ? 2 * p.count : p.count;
    tonerLeft.Dec(pages);
    drumLeft.Dec(pages);
    if (p.duplex) {
        allDuplexCopy.Inc(p.count);
        duplexCopy.Inc(p.count);
    } else {
        allSingleCopy.Inc(p.count);
        singleCopy.Inc(p.count);
    }
}

void CAlgoritm::makePrintOpen(PrintParams* params, bool* ok) {
    try {
        // Each step may be cut short by cancelPreview; a cut is no failure.
        print.Open(params->path);
        if (!previewCancel) params->orientation = print.GetOrientation();
        if (!previewCancel) params->fit = print.NeedsFit(params->orientation);
        if (!previewCancel) params->pageCount = print.GetNumPages();
        if (!previewCancel) print.SetPrintSettings("", params->duplex, params->fit, params->orientation);
        if (!previewCancel) print.MakePreview();
        *ok = true;
    } catch (...) {
        *ok = false;
    }
    previewCancel = false;
}

void CAlgoritm::makePrintPreview(PrintParams* params, bool* ok) {
    try {
        print.SetPrintSettings("", params->duplex, params->fit, params->orientation);
        print.MakePreview();
        *ok = true;
    } catch (...) {
        *ok = false;
    }
}

void CAlgoritm::cancelPreview() {
    previewCancel = true;
    print.Cancel();
}

void CAlgoritm::cancelPrint() { printCancel = true; }

void CAlgoritm::makePrint(PrintParams params, std::string* error) {
    try {
        error->clear();
        printCancel = false;
        if (isBlocked(nullptr)) {
            changeAllowed = true;
            *error = kErrBlocked;
            return;
        }
        unsigned sum = getPrintSum(params, -1);
        if (sum > balance) return;
        // An empty page list has the driver print the whole document, which
        // nobody chose and the credit may not cover.
        if (params.selectedPages() == 0) return;
        print.SetPrintSettings(pageList(params.pages), params.duplex, params.fit, params.orientation);
        if (printCancel) return;

        stop_print_errors_control = false;
        pthread_t watcher;
        bool watching = pthread_create(&watcher, nullptr, &CAlgoritm::print_errors_control, this) == 0;
        int printed = 0;
        try {
            printed = print.Print(params.duplex);
        } catch (...) {
            stop_print_errors_control = true;
            if (watching) pthread_join(watcher, nullptr);
            throw;
        }
        stop_print_errors_control = true;
        if (watching) pthread_join(watcher, nullptr);
        // -1 means "every selected page" to the price and the booking; a
        // count below zero from the helper is no page printed.
        if (printed < 0) printed = 0;

        if (printCancel) xerox.CancelPrinting();
        printed = waitForCopierAfterPrinting(params, printed, error);
        std::cout << "Pages printed: " << printed << std::endl;
        chargeCredit(getPrintSum(params, printed));
        onPrintDone(params, printed);
    } catch (...) {
        changeAllowed = true;
        *error = kErrPrintFailed;
    }
}

// Waits until the copier has finished the pages the driver handed over;
// returns the pages to charge.
int CAlgoritm::waitForCopierAfterPrinting(const PrintParams& params, int printed, std::string* error) {
    int budget = int(wiring_.printWaitBudgetMs);
    unsigned printingWaited = 0;
    int ready = 0;
    for (;;) {
        XeroxState state;
        xerox.GetPrintState(state);
        if (state == XEROX_PRINTING) {
            if (printingWaited < wiring_.printingStateLimitMs) {
                mSleep(wiring_.printWaitStepMs);
                printingWaited += wiring_.printWaitStepMs;
                continue;
            }
            // Printing for ever is a stuck copier: end as at the budget.
            xerox.CancelPrinting();
            changeAllowed = true;
            *error = kErrPrinterStuck;
            return printed;
        }
        *error = processXeroxError(state);
        if (!error->empty()) {
            changeAllowed = true;
            int spoiled = params.duplex ? 2 : 1;
            printed = printed > spoiled ? printed - spoiled : 0;
            xerox.CancelPrinting();
            return printed;
        }
        if (state == XEROX_READY && ++ready >= kReadyPollsNeeded) return printed;
        mSleep(wiring_.printWaitStepMs);
        budget -= int(wiring_.printWaitStepMs);
        if (budget <= 0) {
            xerox.CancelPrinting();
            changeAllowed = true;
            *error = kErrPrinterStuck;
            return printed;
        }
    }
}

void* CAlgoritm::print_errors_control(void* controller) {
    CAlgoritm* alg = static_cast<CAlgoritm*>(controller);
    while (!stop_print_errors_control) {
        XeroxState state;
        try {
            alg->xerox.GetPrintState(state);
        } catch (...) {
            alg->print.Cancel();
            return nullptr;
        }
        bool fault = false;
        try {
            fault = !alg->processXeroxError(state).empty();
        } catch (...) {
            fault = true;
        }
        if (fault || alg->printCancel) {
            alg->print.Cancel();
            return nullptr;
        }
        mSleep(alg->wiring_.watcherPollMs);
    }
    return nullptr;
}

void CAlgoritm::onPrintDone(PrintParams params, int n) {
    changeAllowed = true;
    if (n == -1) n = params.selectedPages();
    unsigned pages = unsigned(n);
    unsigned sheets = params.duplex ? (pages + 1) / 2 : pages;
    paperLeft.Dec(sheets);
    tonerLeft.Dec(pages);
    drumLeft.Dec(pages);
    if (params.duplex) {
        allDuplexPrint.Inc(pages / 2);
        duplexPrint.Inc(pages / 2);
        allSinglePrint.Inc(pages % 2);
        singlePrint.Inc(pages % 2);
    } else {
        allSinglePrint.Inc(pages);
        singlePrint.Inc(pages);
    }
}
