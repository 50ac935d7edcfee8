// The API client: what get() sends and which answers give a value, the JSON it refuses, and
// the class-level helpers name() and date().

#include <string>
#include <vector>

#include "launcher/environment.h"
#include "menubar/menu_bar.h"
#include "tests/menubar/menubar_fixture.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// Known identifiers come from a table; others have each word capitalized and the rest lowered, as
// "GEMINI" to "Gemini". Spacing survives, so the double space in "gemini pro  max" stays, and a
// word starting with a digit is left as it is.
TEST(MenuBarName, DisplayNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"claude", "Claude Code"},
        {"codex", "Codex"},
        {"antigravity", "Antigravity"},
        {"Claude", "Claude"},  // the table matches case-sensitively; the fallback capitalizes
        {"gemini", "Gemini"},
        {"GEMINI", "Gemini"},
        {"gemini pro  max", "Gemini Pro  Max"},
        {"", ""},
        {"4o-mini", "4o-mini"},
    };
    for (const auto& [id, shown] : cases) EXPECT_EQ(MenuBar::name(id), shown) << id;
}

TEST(MenuBarDate, AcceptsExactlyTheInternetDateTimeForms) {
    using std::chrono::sys_days;
    using namespace std::chrono;
    // The cases are offsets from this instant. A zone east of UTC is subtracted:
    // 05:06:07.250+02:00 is 03:06:07.250 UTC, while 05:06:07.5-01:30 is 06:36:07.5 UTC.
    const auto base = sys_days{2025y / March / 4} + 5h + 6min + 7s;
    struct Case {
        // Held as Json and not as a string so that a number and a JSON null can be tried too; both
        // must give no date.
        Json value;
        std::optional<WallTime> expected;
    };
    // The refusals each break one thing: a missing part, lower-case letters, a space for the T, a
    // day or month that does not exist, hour 24, a point without digits, trailing text, or an
    // offset without its colon. 29 February passes in 2024 and fails in 2025, so the day is
    // checked against the year.
    const std::vector<Case> cases = {
        {"2025-03-04T05:06:07Z", base},
        {"2025-03-04T05:06:07.250+02:00", base + 250ms - 2h},
        {"2025-03-04T05:06:07.5-01:30", base + 500ms + 90min},
        {"2025-03-04T05:06:07+00:00", base},
        {"2024-02-29T00:00:00Z", sys_days{2024y / February / 29}},
        {"2025-03-04", std::nullopt},           // a date alone
        {"2025-03-04T05:06:07", std::nullopt},  // no zone
        {"2025-03-04T05:06Z", std::nullopt},
        {"2025-03-04t05:06:07z", std::nullopt},
        {"2025-03-04 05:06:07Z", std::nullopt},
        {"2025-02-29T05:06:07Z", std::nullopt},
        {"2025-13-04T05:06:07Z", std::nullopt},
        {"2025-03-04T24:00:00Z", std::nullopt},
        {"2025-03-04T05:06:07.Z", std::nullopt},
        {"2025-03-04T05:06:07Z ", std::nullopt},
        {"2025-03-04T05:06:07+0200", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {1741064767, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MenuBar::date(&c.value), c.expected) << c.value.dump();

    // Years the clock cannot count stay long past or far ahead, and can be subtracted.
    const Json ancient = "0001-01-01T00:00:00Z";
    const Json distant = "9999-12-31T23:59:59.999+14:00";
    const auto a = MenuBar::date(&ancient);
    const auto d = MenuBar::date(&distant);
    ASSERT_TRUE(a && d);
    EXPECT_LT(*a, sys_days{1900y / January / 1});
    EXPECT_GT(*d, sys_days{2100y / January / 1});
    // The subtraction happens in the clock's own integer ticks before the conversion to double, so
    // the two extremes must be close enough together for the difference not to overflow.
    EXPECT_GT(std::chrono::duration<double>(*d - *a).count(), 0);
    // A null pointer stands for a field that is not there, which differs from the JSON null in the
    // table above; both give nullopt.
    EXPECT_EQ(MenuBar::date(nullptr), std::nullopt);  // an absent field
}

TEST(ApiBody, RefusesDeepNestingAndWhatIsNoObjectOrArray) {
    // nested(3) is "[[[]]]": always valid JSON, so depth is the only thing that can refuse it.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        std::string body;
        bool accepted;
    };
    // The limit is inclusive: 64 levels pass and 65 fail. Brackets inside a string must not count,
    // and the string must not be taken to end at an escaped quote. The top level has to be an
    // object or array, so "5" is refused although it is valid JSON.
    const std::vector<Case> cases = {
        {"64 levels", nested(64), true},
        {"65 levels", nested(65), false},
        {"a hundred thousand levels", nested(100000), false},
        {"brackets inside strings do not nest", R"({"a":")" + std::string(500, '[') + R"("})", true},
        {"an escaped quote does not end the string", R"(["\"[[[[", 1])", true},
        {"empty array", "[]", true},
        {"object", R"({"sessions":[]})", true},
        {"empty body", "", false},
        {"a number at the top", "5", false},
        {"a string at the top", R"("x")", false},
        {"not JSON", "<html>", false},
        {"cut off", R"({"sessions":[)", false},
        {"not UTF-8", "[\"\xff\"]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parseApiBody(c.body).has_value(), c.accepted) << c.name;

    // Flat and valid, but four bytes over maxJsonBody, so size alone refuses it.
    std::string large = "[\"" + std::string(maxJsonBody, 'a') + "\"]";
    EXPECT_FALSE(parseApiBody(large).has_value());
}

TEST_F(MenuBarTest, GetSendsTheBearerTokenAndAcceptsOnly200WithJson) {
    make();
    struct Case {
        const char* name;
        platform::HttpResponse response;
        std::optional<Json> expected;
    };
    // The 401 and 500 bodies are valid JSON objects, so their refusal shows that the status is
    // checked as well as the body. An empty array is a value and must not be confused with
    // nullopt.
    const std::vector<Case> cases = {
        {"200 with an object", ScriptedHttp::status(200, R"({"a":1})"), Json{{"a", 1}}},
        {"200 with an empty array", ScriptedHttp::status(200, "[]"), Json::array()},
        {"200 with an empty body", ScriptedHttp::status(200, ""), std::nullopt},
        {"200 with HTML", ScriptedHttp::status(200, "<html></html>"), std::nullopt},
        {"401 with JSON", ScriptedHttp::status(401, R"({"error":"token"})"), std::nullopt},
        {"500 with JSON", ScriptedHttp::status(500, R"({})"), std::nullopt},
        {"204", ScriptedHttp::status(204, ""), std::nullopt},
        {"refused", ScriptedHttp::refused(), std::nullopt},
        {"timed out", ScriptedHttp::timedOut(), std::nullopt},
        {"not HTTP", ScriptedHttp::notHttp(), std::nullopt},
        {"larger than 16 MiB", ScriptedHttp::status(200, "[\"" + std::string(maxJsonBody, 'a') + "\"]"), std::nullopt},
    };
    for (const auto& c : cases) {
        // The same URL gets a new answer each round, so each get() has to ask again; a cached
        // value would fail the next case.
        http.answer("http://127.0.0.1:4747/api/x", c.response);
        EXPECT_EQ(runToCompletion(bar->get("/x")), c.expected) << c.name;
    }

    // The last request is the one for the oversized body. What is sent does not depend on the
    // answer, so checking one request is enough.
    const auto sent = http.requests().back();
    EXPECT_EQ(sent.url, "http://127.0.0.1:4747/api/x");
    EXPECT_EQ(sent.timeout, 10s);
    // The limit travels with the request, so the transport can enforce it as well as the parser.
    EXPECT_EQ(sent.maxBodyBytes, maxJsonBody);
    ASSERT_EQ(sent.headers.size(), 1u);
    EXPECT_EQ(sent.headers[0].first, "Authorization");
    EXPECT_EQ(sent.headers[0].second, std::string("Bearer ") + testToken);
}

TEST_F(MenuBarTest, GetWithAPortNoUrlCanNameAsksNothing) {
    make();
    Environment e = record();
    // Ports end at 65535, so 70000 must be caught before a URL is built from it.
    e.port = 70000;
    setRecord(e);
    // Compared with a count taken here, not with zero, since make() may already have sent
    // requests.
    const int before = http.total();
    EXPECT_EQ(runToCompletion(bar->get("/sessions")), std::nullopt);
    EXPECT_EQ(http.total(), before);
}

TEST_F(MenuBarTest, EachNewTokenIsSentFromThenOn) {
    make();
    // The token changes on a live bar, so the header has to be built from the current token for
    // each request.
    bar->setToken("feedface");
    pollSessions();
    EXPECT_EQ(http.requests().back().headers.at(0).second, "Bearer feedface");
}

// Encoding works byte by byte with upper-case hex, so the two UTF-8 bytes of an accented e become
// %C3%A9. Leaving "&" or "=" alone would let a value add a parameter of its own, and an unescaped
// "%" would make "100%" ambiguous.
TEST(QueryValue, EncodesAllButTheUnreservedCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"TW-14", "TW-14"},
        {"a.b_c~d", "a.b_c~d"},
        {"x&view=menubar", "x%26view%3Dmenubar"},
        {"a b#c?d/e", "a%20b%23c%3Fd%2Fe"},
        {"100%", "100%25"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(encodeQueryValue(in), out) << in;
}

}  // namespace
}  // namespace tarnwick::test
