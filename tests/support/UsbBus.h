#pragma once
// A USB bus laid out as files for libusb 0.1, which reads the directory
// named by USB_DEVFS_PATH (once, at the first usb_init of the process).
// One bus per test process; each case lays out its devices anew.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace z7test {

// The kiosk's printer on the bus.
const uint16_t kPrinterVendor = 0x0924;
const uint16_t kPrinterProduct = 0x420c;

// An 18-byte device descriptor and a 9-byte configuration descriptor
// without interfaces, as USB 2.0 (9.6.1, 9.6.3) lays them out.
std::string usbDeviceFile(uint16_t vendor, uint16_t product);

// The process's bus directory; sets USB_DEVFS_PATH on first use.
const std::string& usbBusRoot();

// Replaces the bus's devices: pairs of "bus/device" path and file bytes.
void layOutUsbBus(const std::vector<std::pair<std::string, std::string>>& devices);

// A bus holding a hub and, when plugged, the printer.
void setPrinterPlugged(bool plugged);

}  // namespace z7test
