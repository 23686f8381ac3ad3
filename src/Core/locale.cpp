/*
 * Formats money, durations and counts for the screens with Russian unit suffixes, and holds the
 * fixed Russian messages that the screens and dialogs show. Money is kept in kopecks and shown in
 * roubles with two decimals. Durations and counts are shown as plain decimal integers.
 */
#include "Core/locale.h"

#include <iomanip>
#include <locale>
#include <sstream>

namespace Locale {

namespace {
const char kRoubleSuffix[] = "р";
const char kSecondSuffix[] = "с";
const char kPieceSuffix[] = "шт";
const unsigned kKopecksPerRouble = 100;
}

// The kopecks go through a double and are printed with two fixed decimals: 12345 gives "123.45р",
// 5 gives "0.05р" and 0 gives "0.00р".
std::string money(unsigned long kopecks) {
    std::ostringstream out;
    // The kiosk runs under ru_RU, whose decimal separator is a comma; prices
    // are always shown with a point.
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(2)
        << static_cast<double>(kopecks) / kKopecksPerRouble << kRoubleSuffix;
    return out.str();
}

// For example, 30 gives "30с".
std::string time(unsigned long seconds) { return std::to_string(seconds) + kSecondSuffix; }

// For example, 7 gives "7шт".
std::string count(unsigned long n) { return std::to_string(n) + kPieceSuffix; }

const char* const msgOperError = "Автомат неисправен,\nоперация заблокирована";
const char* const msgOperIncass = "Инкассация выполнена";
const char* const msgOperToner = "Счетчик тонера сброшен";
const char* const msgOperDrum = "Счетчик барабана сброшен";
const char* const msgOperPaperReset = "Количество листов обнулено";
// Ends with ": " so that a number can follow it directly.
const char* const msgOperPaperAdd = "Добавлено листов: ";
const char* const msgPleaseWait = "Пожалуйста, подождите...";
const char* const msgXeroxNotConnected = "нет связи с ксероксом";
const char* const msgPrinterNotConnected = "принтер не подключен";
const char* const msgXeroxNoPaper = "закончилась бумага";
const char* const msgXeroxNoToned = "закончился тонер";
const char* const msgXeroxNoDrum = "закончился ресурс барабана";
const char* const msgXeroxPaperJam = "замялась бумага";
const char* const msgXeroxHardErr = "неисправность ксерокса";
const char* const msgXeroxSoftErr = "сбой ксерокса";
const char* const msgXeroxNoCart = "нет картриджа";
const char* const msgXeroxNonXeroxCart = "неоригинальный картридж";
const char* const msgXeroxDoorOpen = "не закрыта дверка ксерокса";
const char* const msgXeroxRxTrayFull = "лоток для копий переполнен";
const char* const msgXeroxInstallCartridge = "не установлен картридж";
const char* const msgUpdateBoard = "Обновление платы";
const char* const msgUpdateBoardGui = "Обновление интерфейса";
const char* const msgUpdateBoardOK = "Плата обновлена";
const char* const msgUpdateBoardError = "При обновлении платы\nпроизошла ошибка";
const char* const msgUpdateGuiError = "При обновлении интерфейса\nпроизошла ошибка";
const char* const msgMachineNotWorking = "Извините, автомат не работает";
const char* const msgUnknownError = "программно/аппаратный сбой";
const char* const msgMdbError = "неисправна платежная система";
const char* const msgBoardNotConnected = "нет связи с платой управления";
const char* const msgFolderInaccessible = "Извините, папка повреждена\nили защищена от просмотра";
// The "\n" breaks split the text into lines where it is shown.
const char* const msgNoChange = "Извините, сдача закончилась.\nВы можете использовать\nостаток кредита.";

}  // namespace Locale
