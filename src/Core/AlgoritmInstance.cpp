// The program's controller on the program's board connection.  Kept apart
// so that only the kiosk program links the global connection.

#include "Core/Algoritm.h"

CAlgoritm* CAlgoritm::inst = nullptr;

CAlgoritm* CAlgoritm::instance() {
    if (inst == nullptr) {
        Wiring wiring;
        wiring.board = &usbProtocol;
        wiring.dispatcher = &pDisp;
        inst = new CAlgoritm(wiring);
    }
    return inst;
}
