// Numbers written as the shortest text that reads back (the waiting agents' group
// identifier) and read back, the same under the C locale and under a comma-decimal one.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "menubar/c_numbers.h"
#include "tests/support/comma_locale.h"

namespace tarnwick {
namespace {

// Texts as std::to_chars writes them: fixed unless the exponent form is shorter (fixed wins a
// tie), the fewest digits that read back, an integer's exact digits.
const std::vector<std::pair<double, std::string>> shortestTexts = {
    {1741064767.0, "1741064767"},
    {1741064767.25, "1741064767.25"},
    {1741064767.123456, "1741064767.123456"},
    {0.25, "0.25"},
    {0.1 + 0.2, "0.30000000000000004"},
    {-2.5, "-2.5"},
    {100.0, "100"},
    {123000.0, "123000"},
    {0.001, "0.001"},
    {0.0001, "1e-04"},
    {1e16, "1e+16"},
    {1e21, "1e+21"},
    {9007199254740993.0, "9007199254740992"},
    {1.7976931348623157e308, "1.7976931348623157e+308"},
    {5e-324, "5e-324"},
    // A power of two, whose nearer neighbour below is closer than the one above: the nearest
    // 16-digit text misses, the next one up reads back.
    {7.120236347223044425888744695464e-307, "7.120236347223045e-307"},
    {0.0, "0"},
};

void expectShortestTexts() {
    for (const auto& [value, text] : shortestTexts) {
        EXPECT_EQ(shortestCText(value), text) << text;
        const auto back = readCNumber(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, value) << text;
    }
}

TEST(CNumbers, ShortestTextsReadBack) {
    expectShortestTexts();
    // Any double, bit pattern by bit pattern: the text reads back exactly.
    std::mt19937_64 random(20);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        const auto text = shortestCText(value);
        const auto back = readCNumber(text);
        ASSERT_TRUE(back.has_value()) << text;
        ASSERT_EQ(*back, value) << text;
    }
}

TEST(CNumbers, ReadingRefusesWhatIsNotAllNumberOrTooLarge) {
    for (const auto& text : {"", "1.5x", "1,5", "1e400", "-1e400"}) EXPECT_FALSE(readCNumber(text)) << text;
    EXPECT_EQ(readCNumber("1e-400"), 0.0);
    // A long text (more digits than any number needs) is read whole.
    EXPECT_EQ(readCNumber("0." + std::string(100, '0') + "1"), 1e-101);
}

TEST(CNumbers, TheSameUnderACommaDecimalLocale) {
    test::CommaDecimalLocale comma;
    if (!comma.active()) GTEST_SKIP() << comma.why();
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.2f", 0.25);
    ASSERT_STREQ(printed, "0,25") << "the locale is not in effect";

    expectShortestTexts();
    EXPECT_FALSE(readCNumber("0,25"));
}

}  // namespace
}  // namespace tarnwick
