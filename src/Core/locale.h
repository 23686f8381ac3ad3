#pragma once
// Everything the kiosk shows people in words: the formatting of money,
// durations and counts, and the catalogue of fixed Russian messages.

#include <string>

namespace Locale {

// Kopecks as roubles with two decimals, "." as separator whatever the
// process locale, followed by "р": money(150) == "1.50р".
std::string money(unsigned long kopecks);
// Seconds followed by "с": time(60) == "60с".
std::string time(unsigned long seconds);
// Pieces followed by "шт": count(8000) == "8000шт".
std::string count(unsigned long n);

// Message catalogue (UTF-8; "\n" is a line break on screen).
extern const char* const msgOperError;
extern const char* const msgOperIncass;
extern const char* const msgOperToner;
extern const char* const msgOperDrum;
extern const char* const msgOperPaperReset;
extern const char* const msgOperPaperAdd;  // ends with a blank; the number follows
extern const char* const msgPleaseWait;
extern const char* const msgXeroxNotConnected;
extern const char* const msgPrinterNotConnected;
extern const char* const msgXeroxNoPaper;
extern const char* const msgXeroxNoToned;
extern const char* const msgXeroxNoDrum;
extern const char* const msgXeroxPaperJam;
extern const char* const msgXeroxHardErr;
extern const char* const msgXeroxSoftErr;
extern const char* const msgXeroxNoCart;
extern const char* const msgXeroxNonXeroxCart;
extern const char* const msgXeroxDoorOpen;
extern const char* const msgXeroxRxTrayFull;
extern const char* const msgXeroxInstallCartridge;
extern const char* const msgUpdateBoard;
extern const char* const msgUpdateBoardGui;
extern const char* const msgUpdateBoardOK;
extern const char* const msgUpdateBoardError;
extern const char* const msgUpdateGuiError;
extern const char* const msgMachineNotWorking;
extern const char* const msgUnknownError;
extern const char* const msgMdbError;
extern const char* const msgBoardNotConnected;
extern const char* const msgFolderInaccessible;
extern const char* const msgNoChange;

}  // namespace Locale
