#include "launcher/command_shim.h"

#include <gtest/gtest.h>

#include "tests/launcher/run_program.h"

namespace tarnwick {
namespace {

TEST(ShellQuote, WrapsInSingleQuotesAndEscapesThem) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "''"},
        {"plain", "'plain'"},
        {"it's", "'it'\\''s'"},
        {"''", "''\\'''\\'''"},
        {"/Applications/My Apps/Tarnwick.app", "'/Applications/My Apps/Tarnwick.app'"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(shellQuote(text), expected) << text;
}

TEST(ShellQuote, ReadsBackAsTheSameSingleWordInTheShell) {
    const std::vector<std::string> texts = {
        "", "plain", "it's", "'", "''", "a b  c", "$HOME ${X:-y} `id` $(id)", "\"double\"",
        "back\\slash", "*?[a]", "tab\there", "new\nline", "semi;colon&amp|pipe", "~user", "-n",
        "ünïcödé"};
    for (const auto& text : texts) {
        const auto r = testing::runProgram(
            {"/bin/sh", "-c", "set -- " + shellQuote(text) + "; printf '%s|%d' \"$1\" \"$#\""},
            {{"PATH", "/usr/bin:/bin"}});
        EXPECT_EQ(r.out, text + "|1") << text;
    }
}

TEST(ShimText, SixLinesWithTheHomeAndTheQuotedTarget) {
    EXPECT_EQ(shimText("/home/u/.local/share/Tarnwick", "/opt/it's/Tarnwick"),
              "#!/bin/sh\n"
              "# Written by Tarnwick.app on every launch. Runs the tarnwick command inside the app, "
              "wherever it is.\n"
              "export TARNWICK_HOME=\"${TARNWICK_HOME:-/home/u/.local/share/Tarnwick}\"\n"
              "export TARNWICK_DESKTOP=1\n"
              "export TARNWICK_CLI=1\n"
              "exec '/opt/it'\\''s/Tarnwick' \"$@\"\n");
}

}  // namespace
}  // namespace tarnwick
