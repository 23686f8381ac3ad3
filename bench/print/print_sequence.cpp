// Runs the controller's sequence for opening a document through CPrint
// (Open, GetOrientation, NeedsFit, GetNumPages, SetPrintSettings,
// MakePreview) and reports its wall-clock time:
//   print_sequence HELPER DOCUMENT   ->   "<pages> <seconds>" on stdout
// The driver's own trace goes to /dev/null.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "Print/Print.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: print_sequence HELPER DOCUMENT\n");
        return 2;
    }
    int result = dup(STDOUT_FILENO);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
    CPrint print(argv[1], [](unsigned) {}, {});
    auto start = std::chrono::steady_clock::now();
    try {
        print.Open(argv[2]);
        PrintOrientation orientation = print.GetOrientation();
        bool fit = print.NeedsFit(orientation);
        int pages = print.GetNumPages();
        print.SetPrintSettings("", false, fit, orientation);
        print.MakePreview();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        dprintf(result, "%d %.3f\n", pages, took.count());
    } catch (CPrintException& e) {
        std::fprintf(stderr, "print_sequence: %s\n", e.GetStdMsg().c_str());
        return 1;
    }
    return 0;
}
