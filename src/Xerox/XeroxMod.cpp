#include "Xerox/Xerox.h"

// The program's spare copier object, over the program's dispatcher.  Kept
// apart from Xerox.cpp so that only the program's wiring pulls it in.
CXerox xeroxMod(pDisp);
