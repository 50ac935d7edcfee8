/*
 * Turns paths into shell words and shim texts, then has real shells read them back. The first
 * tests compare exact strings, which fixes the shim's format; the others run /bin/sh, dash or bash
 * and compare what arrives on the far side. writeShim gets its input from the process-wide record,
 * so the last test calls setRecord before each write and restores the earlier record at the end.
 */
#include "launcher/command_shim.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "launcher/environment.h"
#include "tests/launcher/run_program.h"

namespace tarnwick {
namespace {

// An empty text still gives '' so that the word does not vanish from the command line. Each quote
// becomes '\'' inside the outer pair, so two quotes give ''\'''\'''.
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
        // "set --" keeps a text such as "-n" from being read as an option. The shell then prints
        // the first word and the number of words, so "|1" at the end shows that nothing was split,
        // expanded or dropped.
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


// A double quote in the folder name would end the quoted ${...:-...} form, so the line changes to
// a test followed by a single-quoted assignment. An empty TARNWICK_HOME fails the -n test and is
// replaced, just as with ":-".
TEST(ShimText, AFolderNameTheShellWouldReadGoesInSingleQuotes) {
    EXPECT_EQ(shimText("/home/u/a\"b", "/opt/Tarnwick"),
              "#!/bin/sh\n"
              "# Written by Tarnwick.app on every launch. Runs the tarnwick command inside the app, "
              "wherever it is.\n"
              "[ -n \"$TARNWICK_HOME\" ] || TARNWICK_HOME='/home/u/a\"b'; export TARNWICK_HOME\n"
              "export TARNWICK_DESKTOP=1\n"
              "export TARNWICK_CLI=1\n"
              "exec '/opt/Tarnwick' \"$@\"\n");
}

// The written shim, run for real by the shells a user is likely to have as /bin/sh: every
// data folder name must reach the tool byte for byte, and nothing in it may run. The tool
// here is a probe that prints what it was given, and every name that could run a command
// would leave a file named "ran" behind.
TEST(WriteShim, HandsEveryFolderNameOverUnchangedAndRunsNothingOfIt) {
    testing::TempDir dir;
    const std::string ran = dir / "ran";
    // The names try to break out of different contexts: a brace that closes ${...}, quotes of both
    // kinds, a backslash at the end, and a trailing line feed that command substitution would
    // strip.
    const std::vector<std::string> names = {
        "plain",
        "with space",
        "-leading-dash",
        "double\"quote",
        "dollar$HOME",
        "$(touch " + ran + ")",
        "`touch " + ran + "`",
        "brace}$(touch " + ran + ")",
        "single'quote",
        "'$(touch " + ran + ")'",
        "back\\slash\\",
        "line\nfeed",
        "trailing line feed\n",
        "${HOME}",
        "\"; touch " + ran + "; : \"",
        "*?[a]~",
    };
    const std::string probe = dir / "tool";
    // Prints the data folder, the two flags and the argument count, then each argument after a
    // bar. For the first name the output ends in "|1|1|2|a b|plain".
    testing::writeFile(probe,
                       "#!/bin/sh\nprintf '%s|%s|%s|%s' \"$TARNWICK_HOME\" \"$TARNWICK_CLI\" "
                       "\"$TARNWICK_DESKTOP\" \"$#\"\nfor a; do printf '|%s' \"$a\"; done\n");
    ::chmod(probe.c_str(), 0755);

    const Environment saved = record();
    for (const std::string shell : {"/bin/dash", "/bin/bash"}) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The number keeps the names apart. Those holding the path of ran contain slashes and
            // so become several nested folders. The second shell meets the same folders and the
            // shim is written over.
            const std::string home = dir / std::to_string(i) + "/" + names[i];
            Environment e;
            e.home = home;
            // The shim starts the probe directly with no launcher in between, so TARNWICK_CLI
            // arrives as 1 here instead of being removed.
            e.executablePath = probe;
            setRecord(e);
            writeShim();
            const std::string shim = home + "/bin/tarnwick";
            struct stat st {};
            ASSERT_EQ(::stat(shim.c_str(), &st), 0) << names[i];
            EXPECT_EQ(st.st_mode & 07777, 0755u) << names[i];

            const std::map<std::string, std::string> base = {{"PATH", "/usr/bin:/bin"}};
            // The shell is named explicitly and reads the shim as a script, so its "#!/bin/sh"
            // line does not decide which shell runs.
            const auto unset = testing::runProgram({shell, shim, "a b", names[i]}, base);
            EXPECT_EQ(unset.out, home + "|1|1|2|a b|" + names[i]) << shell << " " << names[i] << unset.err;
            EXPECT_EQ(unset.status, 0) << shell << " " << names[i];

            auto emptyEnv = base;
            emptyEnv["TARNWICK_HOME"] = "";
            EXPECT_EQ(testing::runProgram({shell, shim}, emptyEnv).out, home + "|1|1|0")
                << shell << " " << names[i];

            // The caller's folder wins, and the name the shim carries is still not run.
            auto otherEnv = base;
            otherEnv["TARNWICK_HOME"] = "/elsewhere/$(x)";
            EXPECT_EQ(testing::runProgram({shell, shim}, otherEnv).out, "/elsewhere/$(x)|1|1|0")
                << shell << " " << names[i];

            // Looked at after each name's three runs, so a failure names the folder that caused
            // it.
            EXPECT_FALSE(std::filesystem::exists(ran)) << shell << " ran part of " << names[i];
        }
    }
    setRecord(saved);
}

}  // namespace
}  // namespace tarnwick
