// The status pages byte for byte, the escaping, and the log tail.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "server/status_pages.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {
namespace {

// Checks the text of the window's own pages, mostly as whole strings, so a changed word, line
// break or escape shows up here. statusPage wraps a body between a fixed head and the closing
// tags, and the body builders escape the outside text they are given. startFailureCause turns a
// launch error or a process end into the kind of sentence notStartedBody takes as its cause, and
// logTail reads the end of a log such as the one shown beneath it. The log tests work on real
// files in a temporary folder, while lastCharacters is tested on strings alone.
TEST(StatusPagesTest, FixedPiecesHaveTheirSizes) {
    // Both sizes are byte counts. They catch an insertion or removal in the middle, which the
    // checks of the start and end would let through, so a deliberate edit of either piece has to
    // update its number too.
    EXPECT_EQ(statusPageHead.size(), 395u);
    EXPECT_EQ(loaderBody.size(), 1474u);
    EXPECT_TRUE(statusPageHead.starts_with("<html><head><meta charset=\"utf-8\"><style>\n:root {"));
    EXPECT_TRUE(statusPageHead.ends_with("\n</style></head><body>"));
    EXPECT_TRUE(loaderBody.starts_with("<style>\nbody { margin: 0; height: 100vh;"));
    EXPECT_TRUE(loaderBody.ends_with("\n  <p>Starting Tarnwick</p>\n</div>"));
    EXPECT_NE(statusPageHead.find("--bg: #1a1a1a; --ink: #fff; --muted: #999999;"), std::string_view::npos);

    const std::string page = statusPage("<p>x</p>");
    // The body goes in as markup and is not escaped here, so a caller has to escape outside text
    // before building it.
    EXPECT_EQ(page, std::string(statusPageHead) + "<p>x</p></body></html>");
}

TEST(StatusPagesTest, ErrorBodies) {
    EXPECT_EQ(damagedBundleBody("modified file: app/a&b<c>"),
              "<h2>Tarnwick.app is damaged</h2><p>Tarnwick.app is damaged or has been modified "
              "(modified file: app/a&amp;b&lt;c&gt;).\nReinstall Tarnwick.</p>");
    EXPECT_EQ(portInUseBody(4747, "Ctrl+R"),
              "<h2>Something else is using port 4747</h2><p>Tarnwick won't send its access token to a program "
              "it doesn't\nrecognise. Quit whatever is listening on port 4747, then press Ctrl+R.</p>");
    // Another user's program on the port is named, escaped, after the page's own text.
    EXPECT_EQ(portInUseBody(4747, "Ctrl+R", std::string("<b>m&m</b>")),
              portInUseBody(4747, "Ctrl+R") +
                  "<p>The program on port 4747 belongs to another user of this computer: "
                  "&lt;b&gt;m&amp;m&lt;/b&gt;.</p>");
    // No grouping, whatever the locale.
    const std::string wide = portInUseBody(12345, "Ctrl+R");
    // Both places that print the port are checked, the heading and the advice; a locale with a
    // thousands separator would give 12,345.
    EXPECT_NE(wide.find("port 12345</h2>"), std::string::npos);
    EXPECT_NE(wide.find("port 12345, then"), std::string::npos);
    // Without a cause nothing is put between the two sentences, not even a blank line. The log
    // keeps its final newline inside the pre element.
    EXPECT_EQ(notStartedBody(4747, "/logs/app-server.log", "boom <b>\n", std::nullopt, "\u2318R"),
              "<h2>Tarnwick didn't start</h2><p>The server didn't answer on port 4747 within 15 seconds.\n"
              "Press \u2318R to try again. Log: /logs/app-server.log</p><pre>boom &lt;b&gt;\n</pre>");
    // The cause is a sentence of its own after the waiting one, escaped like every outside text.
    EXPECT_EQ(notStartedBody(4747, "/l", "", "The server could not be started: <bad>.", "Ctrl+R"),
              "<h2>Tarnwick didn't start</h2><p>The server didn't answer on port 4747 within 15 seconds.\n"
              "The server could not be started: &lt;bad&gt;.\nPress Ctrl+R to try again. Log: /l</p><pre></pre>");
}

TEST(StatusPagesTest, StartFailureCauseSaysWhatEndedTheStart) {
    using Kind = platform::Termination::Kind;
    struct Case {
        std::optional<std::string> launchError;
        // The code is read according to the kind: 1 with Exited is an exit status, with Signalled
        // it would be a signal number. Cases with a launch error leave this at its default,
        // because the error alone settles the sentence. An empty error still counts as one, which
        // is why it is optional and not just a string.
        platform::Termination ended;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, {Kind::Exited, 1}, "The server exited with status 1."},
        {std::nullopt, {Kind::Exited, 0}, "The server exited with status 0."},
        // 9 as a signal is not 9 as a status.
        {std::nullopt, {Kind::Signalled, SIGKILL}, "The server was stopped by signal SIGKILL."},
        {std::nullopt, {Kind::Signalled, SIGSEGV}, "The server was stopped by signal SIGSEGV."},
        {std::nullopt, {Kind::Signalled, 250}, "The server was stopped by signal signal 250."},
        {"No such file or directory", {}, "The server could not be started: No such file or directory."},
        {"", {}, "The server could not be started: unknown error."},
        // Still running: the start failed by waiting, which the page already says.
        {std::nullopt, {Kind::Running, 0}, std::nullopt},
        {std::nullopt, {Kind::Lost, -1}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The table has no case names, so a failure prints the kind as a number together with the
        // code.
        EXPECT_EQ(startFailureCause(c.launchError, c.ended), c.expected)
            << static_cast<int>(c.ended.kind) << " " << c.ended.code;
    }
}

// Quotes stay as they are, so the result suits text between tags, not attribute values. Escaping
// is not idempotent: "&lt;" becomes "&amp;lt;", so text has to pass through esc exactly once.
TEST(StatusPagesTest, EscapesOnlyAmpersandAndAngleBrackets) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a<b>c&d", "a&lt;b&gt;c&amp;d"},
        {"&lt;", "&amp;lt;"},
        {"<<>>&&", "&lt;&lt;&gt;&gt;&amp;&amp;"},
        {"\"quoted\" 'single'\nnext", "\"quoted\" 'single'\nnext"},
        {"caf\u00e9 \u2318", "caf\u00e9 \u2318"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(esc(c.in), c.out) << c.in;
}

TEST(StatusPagesTest, LogTailKeepsTheLastCharacters) {
    TempDir dir;
    std::string tenThousand;
    // Neighbouring letters differ, so a tail cut one character too early or late does not match.
    // The expected part is 10000 - 6000 = 4000 characters long.
    for (int i = 0; i < 10000; ++i) tenThousand += static_cast<char>('a' + i % 26);

    struct Case {
        const char* name;
        std::optional<std::string> log;  // nothing: no file
        std::string expected;
    };
    // An empty log gives an empty tail, but a missing or undecodable one gives "(no log)". In the
    // undecodable case 0xc3 announces a two-byte character and 0x28 cannot be its second byte.
    const Case cases[] = {
        {"long", tenThousand, tenThousand.substr(6000)},
        {"short", "0123456789", "0123456789"},
        {"missing", std::nullopt, "(no log)"},
        {"not UTF-8", "fine\n\xc3\x28 broken\n", "(no log)"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case wrote, or "missing" would find the file of "short".
        // Removing a file that isn't there is no error, so the first round passes too.
        std::filesystem::remove(dir / "app-server.log");
        if (c.log) dir.write("app-server.log", *c.log);
        EXPECT_EQ(logTail(dir / "app-server.log"), c.expected);
    }
}

TEST(StatusPagesTest, LogTailStartsWhereThisStartBegan) {
    TempDir dir;
    // The lone 0xc3 makes the file as a whole invalid UTF-8. The first case still expects text and
    // not "(no log)", so bytes before the offset must stay out of that check.
    const std::string earlier = "an earlier run \xc3";  // cut mid-character by a kill
    struct Case {
        const char* name;
        std::string log;
        // A byte offset, here 16 for the earlier run. At the file's exact size the tail is empty;
        // beyond it, as with 1000 for a four-byte file, the offset is ignored and the whole file
        // counts.
        std::uintmax_t from;
        std::string expected;
    };
    const Case cases[] = {
        {"only this start's lines", earlier + "this start\n", earlier.size(), "this start\n"},
        {"nothing written yet", earlier, earlier.size(), ""},
        // Replaced by a shorter file meanwhile: what is there now is all this start's.
        {"log replaced", "new\n", 1000, "new\n"},
        {"from the start", "whole\n", 0, "whole\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("app-server.log", c.log);
        EXPECT_EQ(logTail(dir / "app-server.log", c.from), c.expected);
    }
    std::string big(3 * logTailCharacters, 'x');
    dir.write("app-server.log", "old" + big);
    // Offset and limit work together: skipping the 3 bytes of "old" leaves three times the limit,
    // and the last third comes back.
    EXPECT_EQ(logTail(dir / "app-server.log", 3), std::string(logTailCharacters, 'x'));
}

// Characters, not bytes or code points: a cut never splits one.
TEST(StatusPagesTest, TailCountsUserPerceivedCharacters) {
    struct Case {
        const char* name;
        // One unit may be several code points: the joined emoji is three of them and 4 + 3 + 4 =
        // 11 bytes, yet counts once.
        std::string unit;  // one character
    };
    const Case cases[] = {
        {"ASCII", "x"},
        {"two bytes", "\u00e9"},
        {"four bytes", "\U0001F600"},
        {"with a combining accent", "e\u0301"},
        {"CR LF", "\r\n"},
        {"flag", "\U0001F1E9\U0001F1EA"},
        {"joined emoji", "\U0001F469\u200D\U0001F4BB"},
        {"skin tone", "\U0001F44D\U0001F3FD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "HEAD";
        // Five flags make ten regional indicators in a row, so a cut has to fall between pairs and
        // not just between code points.
        for (int i = 0; i < 5; ++i) text += c.unit;
        std::string five;
        for (int i = 0; i < 5; ++i) five += c.unit;
        EXPECT_EQ(lastCharacters(text, 5), five);
        // Six reaches one character into HEAD. The text has 4 + 5 = 9 characters, so asking for
        // 100 returns it unchanged.
        EXPECT_EQ(lastCharacters(text, 6), "D" + five);
        EXPECT_EQ(lastCharacters(text, 100), text);
        // Found by fuzzing: asking for no characters used to read before the text.
        EXPECT_EQ(lastCharacters(text, 0), "");
    }
}

}  // namespace
}  // namespace tarnwick::test
