#include "UsbBus.h"

#include <cstdlib>
#include <filesystem>

#include "ChildProcess.h"

// libusb 0.1 never frees the records of devices that left the bus (it has
// no call to release them); the sanitizer build would report that as ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:usb_os_find_devices\nleak:usb_parse_configuration\n";
}

namespace z7test {

namespace {
const uint16_t kHubVendor = 0x1d6b;
const uint16_t kHubProduct = 0x0002;
}

std::string usbDeviceFile(uint16_t vendor, uint16_t product) {
    const uint8_t bytes[] = {
        18, 1, 0x00, 0x02, 0, 0, 0, 64,  // bLength .. bMaxPacketSize0
        uint8_t(vendor), uint8_t(vendor >> 8), uint8_t(product), uint8_t(product >> 8),
        0x00, 0x01, 1, 2, 3, 1,          // bcdDevice .. bNumConfigurations
        9, 2, 9, 0, 0, 1, 0, 0x80, 50,   // configuration descriptor
    };
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

const std::string& usbBusRoot() {
    static const std::string root = [] {
        std::string r = makeTempDir("z7usb");
        setenv("USB_DEVFS_PATH", r.c_str(), 1);
        return r;
    }();
    return root;
}

void layOutUsbBus(const std::vector<std::pair<std::string, std::string>>& devices) {
    for (const auto& entry : std::filesystem::directory_iterator(usbBusRoot())) std::filesystem::remove_all(entry);
    for (const auto& [path, descriptor] : devices) {
        std::filesystem::create_directories(std::filesystem::path(usbBusRoot() + "/" + path).parent_path());
        writeFile(usbBusRoot() + "/" + path, descriptor);
    }
}

void setPrinterPlugged(bool plugged) {
    std::vector<std::pair<std::string, std::string>> devices = {{"001/001", usbDeviceFile(kHubVendor, kHubProduct)}};
    if (plugged) devices.push_back({"001/004", usbDeviceFile(kPrinterVendor, kPrinterProduct)});
    layOutUsbBus(devices);
}

}  // namespace z7test
