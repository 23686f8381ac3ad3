// The printer's presence on USB, found for real by libusb 0.1 in a bus
// directory laid out by the test and named by USB_DEVFS_PATH.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "Print/Print.h"

namespace {

// An 18-byte device descriptor and a 9-byte configuration descriptor
// without interfaces, as the USB 2.0 specification (9.6.1, 9.6.3) lays
// them out; libusb reads them from each device file.
std::string deviceFile(uint16_t vendor, uint16_t product) {
    const uint8_t bytes[] = {
        18, 1, 0x00, 0x02, 0, 0, 0, 64,                           // bLength .. bMaxPacketSize0
        uint8_t(vendor), uint8_t(vendor >> 8), uint8_t(product), uint8_t(product >> 8),
        0x00, 0x01, 1, 2, 3, 1,                                   // bcdDevice .. bNumConfigurations
        9, 2, 9, 0, 0, 1, 0, 0x80, 50,                            // configuration descriptor
    };
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// libusb reads USB_DEVFS_PATH once, in the first usb_init of the process:
// one bus directory for the whole test program, laid out anew per case.
const std::string& busRoot() {
    static const std::string root = [] {
        std::string r = z7test::makeTempDir("z7usb");
        setenv("USB_DEVFS_PATH", r.c_str(), 1);
        return r;
    }();
    return root;
}

void layOut(const std::vector<std::pair<std::string, std::string>>& devices) {
    for (const auto& entry : std::filesystem::directory_iterator(busRoot())) std::filesystem::remove_all(entry);
    for (const auto& [path, descriptor] : devices) {
        std::filesystem::create_directories(std::filesystem::path(busRoot() + "/" + path).parent_path());
        z7test::writeFile(busRoot() + "/" + path, descriptor);
    }
}

TEST(PrinterOnUsb, FoundOnlyWithItsVendorAndProduct) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> devices;
        bool connected;
    };
    const Case cases[] = {
        {"printer beside a hub", {{"001/001", deviceFile(0x1d6b, 0x0002)}, {"001/004", deviceFile(0x0924, 0x420c)}}, true},
        {"printer on the second bus", {{"001/001", deviceFile(0x1d6b, 0x0002)}, {"002/007", deviceFile(0x0924, 0x420c)}}, true},
        {"same vendor, other product", {{"001/002", deviceFile(0x0924, 0x420d)}}, false},
        {"same product, other vendor", {{"001/002", deviceFile(0x0925, 0x420c)}}, false},
        {"empty bus", {{"001/001", deviceFile(0x1d6b, 0x0002)}}, false},
        {"printer unplugged again", {}, false},
    };
    CPrint print;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layOut(c.devices);
        EXPECT_EQ(print.isPrinterConnected(), c.connected);
    }
}

}  // namespace
