// The monitor's JSON reader must accept exactly what nlohmann's parser accepts (short of the
// nesting limit) and build the same values, number kinds included, since the pollers tell
// integers from floats.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "menubar/json_reader.h"
#include "tests/support/comma_locale.h"
#include "tests/support/mutated_json.h"

namespace tarnwick {
namespace {

// Same acceptance, same value, same kind of every number.
void expectAsNlohmann(const std::string& text) {
    // With exceptions turned off, a refused text comes back as a discarded value, which can be
    // compared with our empty optional.
    const Json theirs = Json::parse(text, nullptr, false);
    // nlohmann's parser has no such nesting limit, so texts passed here must stay within 64 levels
    // for the two to agree.
    const auto ours = readJson(text, 64);
    ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << "input: " << text;
    if (!ours) return;
    // Json's equality takes 5 and 5.0 as the same, but they print as "5" and "5.0", so the printed
    // text is what tells the number kinds apart.
    EXPECT_EQ(ours->dump(), theirs.dump()) << "input: " << text;
    EXPECT_EQ(*ours, theirs) << "input: " << text;
}

// Several entries sit on either side of a boundary: 18446744073709551615 is 2^64 - 1, the largest
// unsigned integer, and the next one up has to become a float; -9223372036854775808 is -2^63, with
// the same step just below it. 1e400 overflows and is refused, while 1e-400 is read as 0.
const std::vector<std::string> tableOfTexts = {
    "{}", "[]", " \t\r\n[ ] ", "{\"a\":1}", "[1,2,3]", R"({"a":{"b":[true,false,null]}})",
    "0", "-0", "5", "-5", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
    "-9223372036854775809", "1.5", "-1.5e3", "1E+2", "1e-2", "0.0", "1e400", "-1e400", "1e-400",
    "01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "NaN", "Infinity", "-a",
    R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u20AC")", R"("\ud83d\ude00")",
    R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")", R"("\x41")",
    "\"caf\xc3\xa9\"", "\"\xe2\x82\xac\"", "\"\xf0\x9f\x98\x80\"", "\"\xc0\xaf\"", "\"\xe0\x80\xaf\"",
    "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xff\"", "\"\xc3\"", "\"a\x01b\"", "\"tab\tin\"",
    "\"unterminated", "[1,]", "[,1]", "{\"a\":1,}", "{,}", "{\"a\" 1}", "{a:1}", "{\"a\":}", "[1 2]",
    "{\"a\":1,\"a\":2}", "[1]x", "[1] [2]", "", " ", "tru", "true", "nul", "[null,nulll]",
    "/*c*/[]", "[1]//", "{\"\":0}", "[\"\\u0000\"]", "\xEF\xBB\xBF[1]", " \xEF\xBB\xBF[1]", "\xEF\xBB[1]",
};

TEST(JsonReader, AgreesWithNlohmannOnATableOfTexts) {
    for (const auto& t : tableOfTexts) expectAsNlohmann(t);
}

// GTK sets the user's locale at start; a German LC_NUMERIC must not make "0.25" read as 0
// (the C library's strtod stops at the point there) or "1,5" read as a number.
TEST(JsonReader, ReadsNumbersTheSameUnderACommaDecimalLocale) {
    test::CommaDecimalLocale comma;
    if (!comma.active()) GTEST_SKIP() << comma.why();
    // Without this proof the test could pass under a point-decimal locale and show nothing.
    ASSERT_EQ(std::strtod("0.25", nullptr), 0.0) << "the locale is not in effect";

    // The expected values come from C++ literals, so these cases do not depend on any parser's
    // view of the locale.
    const std::vector<std::pair<std::string, Json>> numbers = {
        {"0.25", 0.25},
        {"[-1.5e3,1E+2,1e-2]", Json::array({-1500.0, 100.0, 0.01})},
        {"{\"remaining_percent\":13.5}", Json{{"remaining_percent", 13.5}}},
        {"18446744073709551616", 18446744073709551616.0},
        {"1e-400", 0.0},
    };
    for (const auto& [text, expected] : numbers) {
        const auto read = readJson(text, 64);
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_EQ(*read, expected) << text;
        // Catches a wrong number kind that equality lets through: 1E+2 must print as 100.0, not
        // 100.
        EXPECT_EQ(read->dump(), expected.dump()) << text;
    }
    for (const auto& refused : {"1,5", "0,25", "[1.5,]", "1e400"}) EXPECT_FALSE(readJson(refused, 64)) << refused;
    for (const auto& t : tableOfTexts) expectAsNlohmann(t);
}

TEST(JsonReader, AgreesWithNlohmannOnMutatedDocuments) {
    const std::string seed =
        R"({"sessions":[{"state":"permission","approval":{"id":12,"summary":"Edit \"a\" \u00e9"},)"
        R"("activity_at":"2025-03-04T05:06:07Z","provider":"claude","ticket":{"id":"TW-1","title":"x"}},)"
        R"({"state":"working","n":[-1.25e2,0,18446744073709551615,true,false,null]}]})";
    // A fixed seed gives the same random sequence on each run, so a failure can be repeated.
    std::mt19937 random(8);
    for (int i = 0; i < 4000; ++i) {
        expectAsNlohmann(test::mutatedJson(seed, random));
        // A fatal failure in the helper returns only from the helper; this ends the loop at the
        // first document that differs.
        if (HasFatalFailure()) return;
    }
}

TEST(JsonReader, StopsAtTheNestingLimit) {
    // For example, nested(2, '[', ']') gives "[[]]".
    auto nested = [](std::size_t n, char open, char close) { return std::string(n, open) + std::string(n, close); };
    EXPECT_TRUE(readJson(nested(64, '[', ']'), 64).has_value());
    EXPECT_FALSE(readJson(nested(65, '[', ']'), 64).has_value());
    // Depth like this would exhaust the stack of a reader that recursed without a limit.
    EXPECT_FALSE(readJson(nested(1000000, '[', ']'), 64).has_value());
    std::string objects;
    // Objects count towards the limit as arrays do. The same 65 levels pass with a limit of 65,
    // which shows that the refusal at 64 comes from depth and not from a malformed text.
    for (int i = 0; i < 65; ++i) objects += "{\"a\":";
    objects += "1" + std::string(65, '}');
    EXPECT_FALSE(readJson(objects, 64).has_value());
    EXPECT_TRUE(readJson(objects, 65).has_value());
}

}  // namespace
}  // namespace tarnwick
