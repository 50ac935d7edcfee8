/*
 * Checks how the Linux host finds its folders, its bundle and its identifiers. The folder rules
 * are given environments as maps and touch no real variables; the bundle tests build small trees
 * in a temporary folder and pass LinuxHost the path the executable would have. The property list
 * and machine identifier parsers are also called directly with text, to cover input that is wrong
 * or empty.
 */
#include "platform/gtk/host_linux.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/launcher/run_program.h"

namespace fs = std::filesystem;

namespace tarnwick::platform {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(XdgBaseDir, AbsoluteValueOrTheFallbackUnderHome) {
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    };
    // A relative value is ignored just like an empty one, since the XDG specification requires
    // absolute paths. Trailing slashes are removed, so appending "/Tarnwick" later does not double
    // them.
    const std::vector<Case> cases = {
        {std::nullopt, "/home/u/.local/share"},
        {"", "/home/u/.local/share"},
        {"relative/data", "/home/u/.local/share"},
        {"/srv/data", "/srv/data"},
        {"/srv/data//", "/srv/data"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> env;
        if (c.value) env["XDG_DATA_HOME"] = *c.value;
        EXPECT_EQ(xdgBaseDir(env, "XDG_DATA_HOME", "/home/u", "/.local/share"), c.expected)
            << c.value.value_or("<unset>");
    }
}

TEST(LinuxLocations, DataAndLogFoldersFollowTheirOwnVariables) {
    const LinuxHost host;
    // "s" is relative, so the log folder falls back to its place under home, while the valid data
    // variable is still used.
    const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "s"}};
    EXPECT_EQ(host.defaultDataDir(env, "/home/u"), "/d/Tarnwick");
    EXPECT_EQ(host.defaultLogDir(env, "/home/u"), "/home/u/.local/state/Tarnwick");
    EXPECT_EQ(host.defaultDataDir({}, "/home/u"), "/home/u/.local/share/Tarnwick");
}

TEST(LinuxLocations, UserHomeFromHomeWithoutTrailingSeparator) {
    const LinuxHost host;
    EXPECT_EQ(host.userHome({{"HOME", "/home/u/"}}), "/home/u");
    EXPECT_EQ(host.userHome({{"HOME", "/home/u"}}), "/home/u");
    // Without HOME the password database answers.
    const std::string fromDatabase = host.userHome({});
    // The account running the test decides this value, so just its form is checked: not empty and
    // without a final slash.
    EXPECT_FALSE(fromDatabase.empty());
    EXPECT_FALSE(fromDatabase.ends_with("/"));
}

TEST(BundlePaths, ResourcesAreBesideTheExecutablesFolderAndClean) {
    TempDir dir;
    const std::string contents = dir.path() + "/Tarnwick.app/Contents";
    fs::create_directories(contents + "/MacOS");
    // No file exists at this path. The host derives Resources from the text of the path, then
    // requires that folder to be there, which is why the first answer is nullopt.
    const LinuxHost host(contents + "/MacOS/Tarnwick");
    EXPECT_EQ(host.resourcesPath(), std::nullopt);  // no Resources folder yet
    fs::create_directories(contents + "/Resources");
    EXPECT_EQ(host.resourcesPath(), contents + "/Resources");
}

TEST(BundlePaths, ExecutableOfThisProcessIsAbsolute) {
    // Built without a path, the host reports the running test program, which must exist on disk.
    const auto path = LinuxHost().executablePath();
    ASSERT_TRUE(path);
    EXPECT_TRUE(fs::path(*path).is_absolute());
    EXPECT_TRUE(fs::exists(*path));
}

TEST(BundleInfo, ReadsTheInformationDictionaryBesideTheExecutablesFolder) {
    TempDir dir;
    const std::string contents = dir.path() + "/Tarnwick.app/Contents";
    // Info.plist sits in Contents, one level above the folder of the executable. Neither MacOS nor
    // the executable is created, so reading it depends on the path alone.
    writeFile(contents + "/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleShortVersionString</key><string>1.2.3</string>"
              "<key>CFBundleIdentifier</key><string>org.example.T</string>"
              "<key>TarnwickUpdatePublicKey</key><string>a2V5</string>"
              "</dict></plist>\n");
    const BundleInfo info = LinuxHost(contents + "/MacOS/Tarnwick").bundleInfo();
    EXPECT_EQ(info.shortVersion, "1.2.3");
    EXPECT_EQ(info.identifier, "org.example.T");
    EXPECT_TRUE(info.hasUpdateKey);

    // A bundle without the file gives an empty result and not an error.
    const BundleInfo none = LinuxHost(dir.path() + "/Elsewhere.app/Contents/MacOS/Tarnwick").bundleInfo();
    EXPECT_EQ(none.shortVersion, std::nullopt);
    EXPECT_FALSE(none.hasUpdateKey);
}

TEST(BundleInfo, OnlyStringValuesCount) {
    // An integer version is treated as missing and not turned into "3". An empty string is still a
    // string, so the identifier is present and empty.
    const BundleInfo info = bundleInfoFromPlist(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        "<key>CFBundleShortVersionString</key><integer>3</integer>"
        "<key>CFBundleIdentifier</key><string></string>"
        "</dict></plist>");
    EXPECT_EQ(info.shortVersion, std::nullopt);
    EXPECT_EQ(info.identifier, "");
    EXPECT_FALSE(info.hasUpdateKey);

    // A key entry of any type makes an updater; only text is a key to read.
    const BundleInfo update = bundleInfoFromPlist(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        "<key>TarnwickUpdatePublicKey</key><integer>7</integer>"
        "<key>TarnwickUpdateFeedURL</key><string>https://example.org/feed.json</string>"
        "</dict></plist>");
    EXPECT_TRUE(update.hasUpdateKey);
    EXPECT_EQ(update.updatePublicKey, std::nullopt);
    EXPECT_EQ(update.updateFeedUrl, "https://example.org/feed.json");

    // Empty text, text that is no property list, and a list whose root is an array instead of a
    // dictionary must all give empty fields without failing.
    for (const std::string bad : {"", "not a plist", "<plist><array><string>x</string></array></plist>"}) {
        const BundleInfo garbage = bundleInfoFromPlist(bad);
        EXPECT_EQ(garbage.shortVersion, std::nullopt) << bad;
        EXPECT_EQ(garbage.identifier, std::nullopt) << bad;
    }
}

// Found by fuzzing: libplist's copying getter asserts on a NUL inside a string, which
// aborted the program before it could show anything.
TEST(BundleInfo, AStringHoldingNulIsReadWhole) {
    using namespace std::string_literals;
    // The s suffix keeps the full length of the literal. Without it the conversion from const
    // char* would stop at the NUL and the parser would never see the rest.
    const BundleInfo info = bundleInfoFromPlist(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        "<key>CFBundleShortVersionString</key><string>1.0\0beta</string>"
        "<key>CFBundleIdentifier</key><string>org.example</string>"
        "</dict></plist>"s);
    ASSERT_TRUE(info.shortVersion.has_value());
    // Fixes the start of the value and leaves open what follows the NUL. The identifier after it
    // shows that reading went on to the later entries.
    EXPECT_TRUE(info.shortVersion->starts_with("1.0"));
    EXPECT_EQ(info.identifier, "org.example");
}

// Spaces, carriage returns and line feeds are removed at both ends. Text with nothing else in it
// gives nullopt, so a caller can turn to another source instead of using an empty identifier.
TEST(MachineIdFile, TrimmedAndNothingWhenEmpty) {
    EXPECT_EQ(machineIdFromFile("3d1219c7c4c5404aaa1f6d2a48adfda4\n"), "3d1219c7c4c5404aaa1f6d2a48adfda4");
    EXPECT_EQ(machineIdFromFile("  abc \r\n"), "abc");
    EXPECT_EQ(machineIdFromFile("\n"), std::nullopt);
    EXPECT_EQ(machineIdFromFile(""), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::platform
