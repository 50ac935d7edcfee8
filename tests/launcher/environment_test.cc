/*
 * Pins down the rules that turn an environment, raw arguments and a host into the launcher's
 * settings. The single rules for port, log folder, data folder, argument filter and mode are
 * tested first as tables or small cases, then computeRecord, which joins several of them with what
 * the host reports. The data folder tests work on real files, because that rule looks at what
 * exists on disk; the computeRecord tests use FakeHost, so no bundle is needed.
 */
#include "launcher/environment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/launcher/fake_host.h"
#include "tests/launcher/run_program.h"

namespace tarnwick {
namespace {

using testing::FakeHost;
using testing::TempDir;
using testing::writeFile;

// The text must be a whole decimal number from 1 to 65535, with at most one sign and no spaces.
// "04800" is read as 4800 and not as octal, and "0x1F90" fails at the x. The 20-digit values
// overflow 64 bits, while 9223372036854775807 is the largest that fits and fails on range instead.
TEST(PortRule, FallsBackToTheDefaultUnlessTheWholeTextIsAUsablePort) {
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
        {std::nullopt, 4747},
        {"", 4747},
        {"abc", 4747},
        {"+", 4747},
        {"-", 4747},
        {" 5000", 4747},
        {"5000 ", 4747},
        {"50 00", 4747},
        {"+-5000", 4747},
        {"--5000", 4747},
        {"0x1F90", 4747},
        {"99999999999999999999", 4747},
        {"-99999999999999999999", 4747},
        {"+5000", 5000},
        {"04800", 4800},
        {"5000", 5000},
        {"1", 1},
        {"65535", 65535},
        // Parses, but is no TCP port.
        {"0", 4747},
        {"-80", 4747},
        {"65536", 4747},
        {"9223372036854775807", 4747},
    };
    for (const auto& [text, expected] : cases) {
        EnvironmentMap env;
        // nullopt leaves the name out of the map, so unset and empty are tested as separate
        // inputs.
        if (text) env["TARNWICK_PORT"] = *text;
        EXPECT_EQ(portFromEnvironment(env), expected) << "TARNWICK_PORT=" << text.value_or("<unset>");
    }
}

TEST(LogDirRule, EmptyOrUnsetGivesTheDefault) {
    EXPECT_EQ(logDirFromEnvironment({}, "/d"), "/d");
    EXPECT_EQ(logDirFromEnvironment({{"TARNWICK_LOG_DIR", ""}}, "/d"), "/d");
    EXPECT_EQ(logDirFromEnvironment({{"TARNWICK_LOG_DIR", "/var/x"}}, "/d"), "/var/x");
}

// The rule is given the user's home and the current default, and finds the legacy folder under
// that home by itself. Both folders start out missing, and each test creates what it needs.
class DataDirRule : public ::testing::Test {
protected:
    TempDir userHome;
    std::string current() const { return userHome.path() + "/.local/share/Tarnwick"; }
    std::string legacy() const { return userHome.path() + "/.tarnwick"; }
    std::string resolve(const EnvironmentMap& env = {}) const {
        return dataDirectoryFromEnvironment(env, userHome.path(), current());
    }
};

TEST_F(DataDirRule, ExplicitHomeWinsUnchangedAndEmptyCountsAsUnset) {
    // The legacy database makes the empty case telling: "" must lead on to the search, which finds
    // this folder, and not be taken as a path. The explicit value stays as typed, relative and
    // with its final slash.
    writeFile(legacy() + "/tarnwick.db", "");
    EXPECT_EQ(resolve({{"TARNWICK_HOME", "relative/dir/"}}), "relative/dir/");
    EXPECT_EQ(resolve({{"TARNWICK_HOME", ""}}), legacy());
}

TEST_F(DataDirRule, NothingAnywhereGivesTheCurrentLocation) { EXPECT_EQ(resolve(), current()); }

TEST_F(DataDirRule, LegacyDatabaseAloneKeepsTheLegacyLocation) {
    writeFile(legacy() + "/tarnwick.db", "");
    EXPECT_EQ(resolve(), legacy());
}

TEST_F(DataDirRule, BothDatabasesGiveTheCurrentLocation) {
    writeFile(legacy() + "/tarnwick.db", "");
    writeFile(current() + "/tarnwick.db", "");
    EXPECT_EQ(resolve(), current());
}

TEST_F(DataDirRule, LegacyFolderWithoutItsDatabaseGivesTheCurrentLocation) {
    std::filesystem::create_directories(legacy());
    // Another file in the legacy folder is not enough; the rule looks for tarnwick.db by name.
    writeFile(legacy() + "/other.db", "");
    EXPECT_EQ(resolve(), current());
}

// The order shows both halves: with the legacy entry alone the legacy folder is chosen, and adding
// the current one moves the choice.
TEST_F(DataDirRule, AnyEntryCountsAsPresentEvenAFolder) {
    std::filesystem::create_directories(legacy() + "/tarnwick.db");
    EXPECT_EQ(resolve(), legacy());
    std::filesystem::create_directories(current() + "/tarnwick.db");
    EXPECT_EQ(resolve(), current());
}

TEST(ArgumentFilter, DropsWhatThePlatformAddsAndKeepsTheRest) {
    using Args = std::vector<std::string>;
    // A "-psn_" argument is dropped alone; "-NS" and "-Apple" also take the next word, unless it
    // starts with a dash. So "-NSFoo" leaves a following "-" in place but swallows an empty
    // string, which has no dash. The prefixes are case-sensitive and must begin the word, so "-ns"
    // and "x-NSFoo" stay, as does "-psn" without its underscore.
    const std::vector<std::pair<Args, Args>> cases = {
        {{}, {}},
        {{"-psn_0_1234"}, {}},
        {{"-psn_0_1234", "status"}, {"status"}},
        {{"-NSDocumentRevisionsDebugMode", "YES", "status"}, {"status"}},
        {{"-AppleLanguages", "-v"}, {"-v"}},
        {{"-AppleLanguages", "(en)", "-NSFoo"}, {}},
        {{"status", "-NSFoo"}, {"status"}},
        {{"-"}, {"-"}},
        {{"-NSFoo", "-"}, {"-"}},
        {{"-NSFoo", ""}, {}},
        {{"-ns", "-apple", "-PSN_1"}, {"-ns", "-apple", "-PSN_1"}},
        {{"serve", "--port", "5000"}, {"serve", "--port", "5000"}},
        {{"x-NSFoo", "-psn"}, {"x-NSFoo", "-psn"}},
    };
    for (const auto& [raw, expected] : cases) {
        EXPECT_EQ(filterArguments(raw), expected) << ::testing::PrintToString(raw);
    }
}

TEST(ModeChoice, CommandModeForArgumentsOrExactlyOneInTheCliVariable) {
    struct Case {
        std::vector<std::string> cliArgs;
        std::optional<std::string> cliVariable;
        LaunchMode expected;
    };
    // Arguments select command mode even when the variable says "0". Without arguments the
    // variable must be exactly "1"; " 1" and "true" still give the desktop.
    const std::vector<Case> cases = {
        {{}, std::nullopt, LaunchMode::Desktop},
        {{"status"}, std::nullopt, LaunchMode::Command},
        {{"status"}, "0", LaunchMode::Command},
        {{}, "1", LaunchMode::Command},
        {{}, "true", LaunchMode::Desktop},
        {{}, "0", LaunchMode::Desktop},
        {{}, " 1", LaunchMode::Desktop},
        {{}, "", LaunchMode::Desktop},
    };
    for (const auto& c : cases) {
        EnvironmentMap env;
        if (c.cliVariable) env["TARNWICK_CLI"] = *c.cliVariable;
        EXPECT_EQ(chooseMode(c.cliArgs, env), c.expected)
            << ::testing::PrintToString(c.cliArgs) << " TARNWICK_CLI=" << c.cliVariable.value_or("<unset>");
    }
}

TEST(EnvironmentSnapshot, SplitsAtTheFirstEqualsSignAndKeepsTheFirstOfTwins) {
    // The array owns the text that envp points into, so it must outlive the call. It is not const
    // because envp needs char* entries.
    std::string entries[] = {"A=1", "B=x=y", "EMPTY=", "NOEQUALS", "A=2"};
    char* envp[] = {entries[0].data(), entries[1].data(), entries[2].data(),
                    entries[3].data(), entries[4].data(), nullptr};
    // "NOEQUALS" has no value and is left out, "EMPTY=" stays with an empty value, and the later
    // "A=2" does not replace "A=1".
    const EnvironmentMap expected = {{"A", "1"}, {"B", "x=y"}, {"EMPTY", ""}};
    EXPECT_EQ(snapshotEnvironment(envp), expected);
    EXPECT_TRUE(snapshotEnvironment(nullptr).empty());
}

// TARNWICK_HOME replaces the host's data folder, while the log folder keeps the host's default
// because its variable is unset. cli is the resource folder with "/bin/tarnwick" added, and env
// keeps the raw port text beside the parsed number.
TEST(ComputeRecord, FillsEveryValueFromTheHostAndTheEnvironment) {
    FakeHost host;
    host.info.shortVersion = "2.3.4";
    host.info.identifier = "org.example.Tarnwick";
    host.info.hasUpdateKey = true;
    const auto e = computeRecord({{"TARNWICK_PORT", "5001"}, {"TARNWICK_HOME", "/data"}}, host);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->userHome, "/home/tester");
    EXPECT_EQ(e->resources, "/opt/Tarnwick.app/Contents/Resources");
    EXPECT_EQ(e->cli, "/opt/Tarnwick.app/Contents/Resources/bin/tarnwick");
    EXPECT_EQ(e->appVersion, "2.3.4");
    EXPECT_EQ(e->port, 5001);
    EXPECT_EQ(e->logDir, "/home/tester/.local/state/Tarnwick");
    EXPECT_EQ(e->home, "/data");
    EXPECT_EQ(e->executablePath, "/opt/Tarnwick.app/Contents/MacOS/Tarnwick");
    EXPECT_EQ(e->bundleIdentifier, "org.example.Tarnwick");
    EXPECT_TRUE(e->hasUpdateKey);
    EXPECT_EQ(e->env.at("TARNWICK_PORT"), "5001");
}

TEST(ComputeRecord, DefaultsWhenTheBundleAndTheEnvironmentSayNothing) {
    FakeHost host;
    // A host that can't name its executable still gives a record, with an empty path; a missing
    // resource folder, by contrast, gives none.
    host.executable.reset();
    const auto e = computeRecord({}, host);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->appVersion, "0");
    EXPECT_EQ(e->port, 4747);
    EXPECT_EQ(e->home, "/home/tester/.local/share/Tarnwick");
    EXPECT_EQ(e->executablePath, "");
    EXPECT_FALSE(e->hasUpdateKey);
}

TEST(ComputeRecord, FeedVariableOverridesOnlyTheAddress) {
    struct Case {
        std::optional<std::string> bundleFeed;
        std::optional<std::string> variable;
        std::string feed;
    };
    // A non-empty variable wins over the bundle's address, or supplies one where the bundle has
    // none. An empty variable counts as unset, and with neither source the address is empty.
    const Case cases[] = {
        {"https://example.org/feed.json", std::nullopt, "https://example.org/feed.json"},
        {"https://example.org/feed.json", "http://127.0.0.1:8080/feed.json", "http://127.0.0.1:8080/feed.json"},
        {std::nullopt, "http://127.0.0.1:8080/feed.json", "http://127.0.0.1:8080/feed.json"},
        {"https://example.org/feed.json", "", "https://example.org/feed.json"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.info.updateFeedUrl = c.bundleFeed;
        // Sets the key text but not hasUpdateKey. The two fields are separate, and computeRecord
        // must carry both over without deriving one from the other.
        host.info.updatePublicKey = "key";
        EnvironmentMap env;
        if (c.variable) env["TARNWICK_UPDATE_FEED"] = *c.variable;
        const auto e = computeRecord(env, host);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->updateFeedUrl, c.feed) << c.variable.value_or("(unset)");
        EXPECT_EQ(e->updatePublicKey, "key");
        // The variable never makes an updater: that takes the bundle's key entry.
        EXPECT_FALSE(e->hasUpdateKey);
    }
}

TEST(ComputeRecord, NoResourceFolderIsNoRecord) {
    FakeHost host;
    host.resources.reset();
    EXPECT_FALSE(computeRecord({}, host));
}

}  // namespace
}  // namespace tarnwick
