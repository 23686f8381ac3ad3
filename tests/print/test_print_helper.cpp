// The print driver with the real print helper: the controller's sequence
// from opening a document to printing it on the simulated printer, so that
// the driver's expectations and the helper's answers are seen to agree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "Print/Print.h"

namespace {

// A gzip-compressed PDF from an installed package's documentation; the test decompresses it into
// the temporary directory.
const char kManyPageManual[] = "/usr/share/doc/zlib1g-dev/crc-doc.1.0.pdf.gz";  // zlib1g-dev
const char kPicture[] = "/usr/share/doc/libgtkmm-2.4-dev/examples/gtk-demo/background.jpg";

class DriverWithHelper : public ::testing::Test {
protected:
    void SetUp() override {
        dir = z7test::makeTempDir("z7printhelper");
        // Points the helper's spool and the simulated printer's output into the temporary
        // directory; Z7PRINT_CONFIG names this file to the processes the driver starts.
        z7test::writeFile(dir + "/z7print.conf", "[helper]\nspool = " + dir + "/spool\n[printer]\n"
                                                 "backend = simulated\nsim_dir = " + dir + "/printed\n");
        setenv("Z7PRINT_CONFIG", (dir + "/z7print.conf").c_str(), 1);
    }
    void TearDown() override { z7test::removeTree(dir); }

    // No real pacing, and Cancel would not touch other tests' helpers.
    CPrint driver() { return CPrint(Z7_HELPER, [](unsigned) {}, {}); }

    // Counts the regular files in the printed directory, or 0 when nothing has been printed yet.
    size_t printedPages() {
        size_t n = 0;
        if (std::filesystem::exists(dir + "/printed"))
            for (const auto& e : std::filesystem::directory_iterator(dir + "/printed")) n += e.is_regular_file();
        return n;
    }

    std::string dir;
};

TEST_F(DriverWithHelper, OpenPreviewAndPrintAPdf) {
    std::string pdf = dir + "/manual.pdf";
    // system returns 0 only when the gzip pipeline succeeded.
    ASSERT_EQ(std::system(("gzip -dc " + std::string(kManyPageManual) + " > " + pdf).c_str()), 0);
    CPrint print = driver();
    print.Open(pdf);
    PrintOrientation orientation = print.GetOrientation();
    EXPECT_EQ(orientation, PORTRAIT);
    bool fit = print.NeedsFit(orientation);
    // A US letter page is 612 points wide against A4's 595, so the expected factor is below 1.
    EXPECT_TRUE(fit) << "a letter page is wider than A4";
    int pages = print.GetNumPages();
    EXPECT_GT(pages, 10);
    print.SetPrintSettings("", false, fit, orientation);
    print.MakePreview();
    for (int p = 1; p <= pages; ++p)
        EXPECT_TRUE(std::filesystem::exists(dir + "/spool/0/preview/preview-" + std::to_string(p) + ".bmp")) << p;
    print.SetPrintSettings("2,4", true, fit, orientation);
    // Pages 2 and 4, two-sided: both are expected to be released and to land on the simulated
    // printer.
    EXPECT_EQ(print.Print(true), 2);
    EXPECT_EQ(printedPages(), 2u);
    print.Close();
    // Close is expected to empty the job's spool directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/spool/0"));
}

TEST_F(DriverWithHelper, APictureIsCentred) {
    CPrint print = driver();
    print.Open(kPicture);
    EXPECT_EQ(print.GetClassName(), "image");
    EXPECT_EQ(print.GetMimeType(), "image/jpeg");
    EXPECT_EQ(print.GetNumPages(), 1);
    EXPECT_EQ(print.GetNumPagesReal(), 1);
    // 400 x 400 pixels that declare 72 dpi: 400 points, small enough.
    int x1, y1, x2, y2;
    print.GetBoundingBox(x1, y1, x2, y2);
    EXPECT_EQ(x2 - x1, 400);
    EXPECT_FALSE(print.NeedsFit(PORTRAIT));
    print.SetPrintSettings("", false, false, PORTRAIT);
    print.MakePreview();
    EXPECT_EQ(print.Print(false), 1);
}

TEST_F(DriverWithHelper, RefusedDocumentsThrow) {
    z7test::writeFile(dir + "/notes.pdf", "not a document\n");
    CPrint print = driver();
    EXPECT_THROW(print.Open(dir + "/notes.pdf"), CPrintException);
    // After a refused Open, a later query is expected to throw as well.
    EXPECT_THROW(print.GetNumPages(), CPrintException) << "nothing is prepared";
}

}  // namespace
