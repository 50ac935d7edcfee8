// The sessions reader must give what reading the whole tree and then picking its fields
// gives: nothing for every text the API client refuses or that is not of the sessions shape,
// and the same waiting sessions with the same fields otherwise. The tree is the API client's
// own (parseApiBody), so the reader's acceptance is held to the same table of texts and
// mutated documents the tree reader is held to against nlohmann.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "menubar/menu_bar.h"
#include "menubar/sessions_reader.h"
#include "tests/support/mutated_json.h"
#include "tests/support/sessions_from_tree.h"

namespace tarnwick {
namespace {

// Checks readSessions against sessionsFromTree, which serves as the reference for whether a text
// is accepted and which waiting sessions it gives. Single values wrapped in different places,
// repeated keys, nesting depths and randomly altered documents all go through this one comparison.
// The size and nesting limits are also checked directly, so that the two agreeing on a wrong limit
// would still fail. Its ASSERTs return only from here, so the long loops look at HasFatalFailure
// to stop.
void expectAsTree(const std::string& text) {
    const auto tree = test::sessionsFromTree(text);
    const auto read = readSessions(text);
    ASSERT_EQ(read.has_value(), tree.has_value()) << "input: " << text;
    if (!read) return;
    ASSERT_EQ(read->waiting.size(), tree->waiting.size()) << "input: " << text;
    EXPECT_TRUE(*read == *tree) << "input: " << text;
}

// The reader tests' texts, and each of them as the value of "sessions", of a waiting
// session's fields and of its approval's.
TEST(SessionsReader, AgreesWithTheTreeOnTheReadersTableOfTexts) {
    const std::vector<std::string> texts = {
        "{}", "[]", " \t\r\n[ ] ", "{\"a\":1}", "[1,2,3]", R"({"a":{"b":[true,false,null]}})",
        "0", "-0", "5", "-5", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "9223372036854775807", "9223372036854775808", "1.5", "-1.5e3", "1E+2",
        "1e-2", "0.0", "1e400", "-1e400", "1e-400", "01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10",
        "NaN", "Infinity", "-a", R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u20AC")",
        R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")",
        R"("\x41")", "\"caf\xc3\xa9\"", "\"\xe2\x82\xac\"", "\"\xf0\x9f\x98\x80\"", "\"\xc0\xaf\"",
        "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xff\"", "\"\xc3\"", "\"a\x01b\"",
        "\"tab\tin\"", "\"unterminated", "[1,]", "[,1]", "{\"a\":1,}", "{,}", "{\"a\" 1}", "{a:1}", "{\"a\":}",
        "[1 2]", "{\"a\":1,\"a\":2}", "[1]x", "[1] [2]", "", " ", "tru", "true", "nul", "[null,nulll]",
        "/*c*/[]", "[1]//", "{\"\":0}", "[\"\\u0000\"]", "\xEF\xBB\xBF[1]", " \xEF\xBB\xBF[1]", "\xEF\xBB[1]",
        R"("2025-03-04T05:06:07Z")", R"("2025-03-04T05:06:07.250+02:00")", R"("permission")",
        R"("permissio\u006e")", R"({"id":7})",
    };
    // Each text is tried bare, then spliced unescaped into larger documents: "5" becomes
    // {"sessions":5}, then {"sessions":[5]}. A malformed text thus makes the whole document
    // malformed, even under a key whose value is not needed.
    for (const auto& t : texts) {
        expectAsTree(t);
        expectAsTree(R"({"sessions":)" + t + "}");
        expectAsTree(R"({"sessions":[)" + t + "]}");
        for (const char* key : {"state", "approval", "provider", "project", "cwd", "activity_at", "ticket", "other"}) {
            expectAsTree(R"({"sessions":[{"state":"permission","approval":{"id":1},")" + std::string(key) + "\":" + t + "}]}");
        }
        for (const char* key : {"id", "summary", "other"}) {
            expectAsTree(R"({"sessions":[{"state":"permission","approval":{")" + std::string(key) + "\":" + t + "}}]}");
            // The approval is empty here, so the ticket's fields are tried on a session whose
            // approval has no id.
            expectAsTree(R"({"sessions":[{"state":"permission","approval":{},"ticket":{")" + std::string(key) + "\":" + t + "}}]}");
        }
        // Two equal elements show whether anything carries over from one session to the next, and
        // the leading byte order mark has to be treated as the tree reader treats it.
        expectAsTree("\xEF\xBB\xBF{\"sessions\":[" + t + "," + t + "]}");
        if (HasFatalFailure()) return;
    }
}

TEST(SessionsReader, ARepeatedKeyTakesItsLastValueAndTheNestingLimitHolds) {
    // A tree keeps only the last value of a repeated key, so a reader that picks fields as it goes
    // must drop what the earlier value gave. In the first text the second list is empty, so the
    // session found in the first must not remain. Where the approval is repeated, the second has
    // id 2 and no summary, and the "a" of the first must not survive beside it. The last text
    // repeats no key: two identical sessions must stay two.
    const std::vector<std::string> texts = {
        R"({"sessions":[{"state":"permission","approval":{"id":1}}],"sessions":[]})",
        R"({"sessions":[],"sessions":[{"state":"permission","approval":{"id":1}}]})",
        R"({"sessions":[{"state":"permission","approval":{"id":1}}],"sessions":5})",
        R"({"sessions":[5],"sessions":[{"state":"permission","approval":{"id":1}}]})",
        R"({"sessions":[{"state":"permission","state":"working","approval":{"id":1}}]})",
        R"({"sessions":[{"state":"working","state":"permission","approval":{"id":1}}]})",
        R"({"sessions":[{"state":"permission","approval":{"id":1,"summary":"a"},"approval":{"id":2}}]})",
        R"({"sessions":[{"state":"permission","approval":{"id":1},"approval":[]}]})",
        R"({"sessions":[{"state":"permission","approval":{"id":1,"id":"x","summary":"a","summary":5}}]})",
        R"({"sessions":[{"state":"permission","approval":{},"ticket":{"id":"T","title":"t"},"ticket":{"id":"U"}}]})",
        R"({"sessions":[{"state":"permission","approval":{},"ticket":{"id":"T"},"ticket":null}]})",
        R"({"sessions":[{"state":"permission","approval":{},"project":"p","project":1,"cwd":"c"}]})",
        R"({"sessions":[{"state":"permission","approval":{},"activity_at":"2025-03-04T05:06:07Z","activity_at":"x"}]})",
        R"({"sessions":[{"state":"permission","approval":{"id":1}},{"state":"permission","approval":{"id":1}}]})",
    };
    for (const auto& t : texts) expectAsTree(t);

    // For example, nestedIn(2) puts [[]] under "deep". That key is not one of the fields picked
    // out, so the limit is shown to hold inside values that are passed over too.
    auto nestedIn = [](std::size_t levels) {
        return R"({"sessions":[{"state":"permission","approval":{"id":1},"deep":)" + std::string(levels, '[') +
               std::string(levels, ']') + "}]}";
    };
    // The session sits three levels down, so 61 more reach the limit of 64 exactly.
    EXPECT_TRUE(readSessions(nestedIn(61)).has_value());
    // Three levels around it and 62 within make 65, one more than the limit.
    EXPECT_FALSE(readSessions(nestedIn(62)).has_value());
    EXPECT_FALSE(readSessions(nestedIn(100000)).has_value());
    // These make 63 to 66 levels in all, so the two are compared on both sides of the limit.
    for (const std::size_t levels : {60, 61, 62, 63}) expectAsTree(nestedIn(levels));

    // The padding alone is maxJsonBody bytes and the text around it adds 24 more. The document is
    // otherwise well formed and of the right shape, which leaves its size as the reason for
    // refusal.
    std::string large = R"({"sessions":[],"pad":")" + std::string(maxJsonBody, 'a') + "\"}";
    EXPECT_FALSE(readSessions(large).has_value());
}

TEST(SessionsReader, AgreesWithTheTreeOnMutatedDocuments) {
    // The second seed holds "sessions" twice, so its mutations also reach the rule that the last
    // value counts. It also has a negative id, a numeric ticket id and a time with a fraction and
    // an offset.
    const std::vector<std::string> seeds = {
        R"({"sessions":[{"state":"permission","approval":{"id":12,"summary":"Edit \"a\" \u00e9"},)"
        R"("activity_at":"2025-03-04T05:06:07Z","provider":"claude","ticket":{"id":"TW-1","title":"x"}},)"
        R"({"state":"working","n":[-1.25e2,0,18446744073709551615,true,false,null]}]})",
        R"({"sessions":[{"state":"permission","approval":{"id":-3},"project":"p","cwd":"/c",)"
        R"("activity_at":"2025-03-04T05:06:07.250+02:00"},{"state":"permission","approval":{"id":4},)"
        R"("ticket":{"id":5,"title":"t"}}],"sessions":[{"state":"permission","approval":{}}]})",
    };
    // One generator serves both seeds, so a change to the first seed or to the number of rounds
    // also changes the documents made from the second.
    std::mt19937 random(8);
    for (const auto& seed : seeds) {
        // The unaltered seed goes first, so a disagreement on the seed itself shows up before any
        // mutation of it.
        expectAsTree(seed);
        for (int i = 0; i < 4000; ++i) {
            expectAsTree(test::mutatedJson(seed, random));
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace tarnwick
