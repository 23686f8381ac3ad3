// The program's production wiring of the board link: one connection on the
// board's device node and one dispatcher over it, made during static
// initialisation.  Only the kiosk program links this (library
// z7link_wiring); tests and tools wire their own link to their own device,
// so none of them ever opens the board's node that a running kiosk or demo
// owns.  Both live in this one file so their construction order is fixed.

#include "Packet/Packet.h"
#include "UsbProtocol/UsbProtocol.h"

namespace {
const char* const BOARD_DEVICE = "/dev/z7pcb-usb";
}

CUsbProtocol usbProtocol(BOARD_DEVICE);
CPacketMasterDispatcher pDisp(usbProtocol);
