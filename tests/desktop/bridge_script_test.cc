// The bridge script byte for byte, and the version literal inside it.
#include <gtest/gtest.h>

#include "desktop/bridge_script.h"

namespace tarnwick::test {
namespace {

TEST(BridgeScriptTest, FixedPiecesHaveTheirSizes) {
    // The sizes are exact, so a changed space or line break in either piece fails here. The next
    // test relies on 263 as the offset at which the version starts.
    EXPECT_EQ(bridgeScriptHead.size(), 263u);
    EXPECT_EQ(bridgeScriptTail.size(), 324u);
    EXPECT_TRUE(bridgeScriptHead.starts_with("(() => {\n  document.documentElement.classList.add(\"is-desktop\");\n"));
    EXPECT_TRUE(bridgeScriptHead.ends_with("Object.freeze({\n    version: "));
    EXPECT_TRUE(bridgeScriptTail.starts_with(",\n    desktop: true,\n"));
    EXPECT_TRUE(bridgeScriptTail.ends_with("\n  });\n})();"));
}

TEST(BridgeScriptTest, VersionGoesInAsAQuotedLiteral) {
    const std::string script = bridgeScript("1.4.2");
    // The 7 is the five characters of 1.4.2 plus two quotes, so the whole script has 594
    // characters.
    EXPECT_EQ(script.size(), 263u + 7u + 324u);
    EXPECT_EQ(script.substr(263, 7), "\"1.4.2\"");
    EXPECT_EQ(script, std::string(bridgeScriptHead) + "\"1.4.2\"" + std::string(bridgeScriptTail));
}

TEST(BridgeScriptTest, LiteralEscapesWhatWouldEndOrBendIt) {
    struct Case {
        std::string in, out;
    };
    // Control characters without a short escape come out as lowercase hex in braces with no
    // leading zeros. A backslash followed by a quote becomes four characters, each escaped once.
    // U+2028 stays as it is.
    const Case cases[] = {
        {"1.4.2", R"("1.4.2")"},
        {"a\"b", R"("a\"b")"},
        {"a'b", R"("a\'b")"},
        {"a\\b", R"("a\\b")"},
        {"\\\"", R"("\\\"")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        // "\01" would be read as an octal escape.
        {std::string("a\0" "1", 3), R"("a\u{0}1")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"caf\u00e9 \u2028", "\"caf\u00e9 \u2028\""},
        {"</script>", R"("</script>")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(javaScriptStringLiteral(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnwick::test
