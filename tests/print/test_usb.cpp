// The printer's presence on USB, found for real by libusb 0.1 in a bus
// directory laid out by the test and named by USB_DEVFS_PATH.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "UsbBus.h"
#include "Print/Print.h"

namespace {

using z7test::layOutUsbBus;
using z7test::usbDeviceFile;

// One driver is reused while the bus layout changes, so each case only passes if the check reads
// the bus afresh. Only vendor 0x0924 with product 0x420c counts as the printer, on any bus; a
// matching vendor or product alone does not.
TEST(PrinterOnUsb, FoundOnlyWithItsVendorAndProduct) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> devices;
        bool connected;
    };
    const Case cases[] = {
        {"printer beside a hub", {{"001/001", usbDeviceFile(0x1d6b, 0x0002)}, {"001/004", usbDeviceFile(0x0924, 0x420c)}}, true},
        {"printer on the second bus", {{"001/001", usbDeviceFile(0x1d6b, 0x0002)}, {"002/007", usbDeviceFile(0x0924, 0x420c)}}, true},
        {"same vendor, other product", {{"001/002", usbDeviceFile(0x0924, 0x420d)}}, false},
        {"same product, other vendor", {{"001/002", usbDeviceFile(0x0925, 0x420c)}}, false},
        {"empty bus", {{"001/001", usbDeviceFile(0x1d6b, 0x0002)}}, false},
        {"printer unplugged again", {}, false},
    };
    CPrint print;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layOutUsbBus(c.devices);
        EXPECT_EQ(print.isPrinterConnected(), c.connected);
    }
}

}  // namespace
