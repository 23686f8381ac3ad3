/*
 * Checks that the kiosk's formatters ignore the process locale: under ru_RU.UTF-8, where printf
 * writes "1,50", money in kopecks must still print with a dot and two decimals, seconds with "с"
 * and counts with "шт". The fixture switches both the C and the C++ global locale and proves the
 * comma is live before each test, then restores the C locale so later tests are unaffected.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <string>

#include "Core/locale.h"

namespace {

struct FormatCase {
    std::string got;
    const char* expected;
};

// The kiosk runs under ru_RU.UTF-8, whose decimal separator is a comma.
class RussianLocaleTest : public ::testing::Test {
protected:
    // Fails the test at once if the locale is absent, since every case below would then pass for
    // the wrong reason.
    void SetUp() override {
        ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr)
            << "ru_RU.UTF-8 is not generated (./kiosk test generates it)";
        std::locale::global(std::locale("ru_RU.UTF-8"));
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.2f", 1.5);
        ASSERT_STREQ(probe, "1,50") << "the locale must really use a comma";
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        std::locale::global(std::locale::classic());
    }
};

}  // namespace

// Each case pairs a raw number with its text: 150 kopecks becomes 1.50р, where a locale-following
// formatter would give 1,50р.
TEST_F(RussianLocaleTest, FormattersIgnoreTheProcessLocale) {
    const FormatCase cases[] = {
        {Locale::money(0), "0.00р"},
        {Locale::money(5), "0.05р"},
        {Locale::money(150), "1.50р"},
        {Locale::money(123456), "1234.56р"},
        {Locale::money(4294967295UL), "42949672.95р"},  // largest money value, no grouping
        {Locale::time(60), "60с"},
        {Locale::time(0), "0с"},
        {Locale::count(0), "0шт"},
        {Locale::count(8000), "8000шт"},
        {std::string(Locale::msgOperPaperAdd) + "500", "Добавлено листов: 500"},
    };
    for (const FormatCase& c : cases) EXPECT_EQ(c.got, c.expected);
}
