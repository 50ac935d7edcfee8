// Crash records: the log excerpt, the time stamp and name, and the written object.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "server/crash_records.h"
#include "server/utf8.h"
#include "tests/server/server_fixture.h"

namespace tarnwick::test {
namespace {

using std::chrono::system_clock;

// 2025-03-04T05:06:07Z
const system_clock::time_point at = system_clock::time_point{std::chrono::seconds(1741064767)};

std::string lines(int from, int to, bool finalLineFeed) {
    std::string s;
    for (int i = from; i <= to; ++i) {
        s += "line " + std::to_string(i);
        if (i < to || finalLineFeed) s += "\n";
    }
    return s;
}

// Must spell a line exactly as lines() does, because its result is compared with the pieces cut
// from that text.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i <= to; ++i) v.push_back("line " + std::to_string(i));
    return v;
}

class CrashRecordTest : public ::testing::Test {
protected:
    TempDir dir;
    // Stands after dir because members are built in order and destroyed in reverse: recordIn needs
    // the directory, and the record goes before the directory does.
    ScopedRecord scoped{recordIn(dir, 4747)};

    // A wrong number of files fails the test but does not stop it. With several files the first
    // one listed is parsed; with none a null value comes back, on which at() throws, so names[0]
    // is not read from an empty vector.
    nlohmann::json onlyRecord() {
        const auto names = dir.list("home/crashes");
        EXPECT_EQ(names.size(), 1u);
        if (names.empty()) return {};
        return nlohmann::json::parse(*dir.read("home/crashes/" + names[0]));
    }
};

TEST_F(CrashRecordTest, LogExcerptKeepsTheLast200PiecesEmptyOnesIncluded) {
    struct Case {
        std::string name;
        std::optional<std::string> log;  // nothing: no log file at all
        std::vector<std::string> expected;
    };
    auto last199PlusEmpty = numbered(802, 1000);
    last199PlusEmpty.push_back("");
    const std::vector<Case> cases = {
        {"1000 lines ending with a line feed", lines(1, 1000, true), last199PlusEmpty},
        {"5 lines without a final line feed", lines(1, 5, false), numbered(1, 5)},
        {"200 lines exactly", lines(1, 200, false), numbered(1, 200)},
        {"no log at all", std::nullopt, {""}},
        {"empty log", "", {""}},
        {"blank lines and carriage returns stay", "a\r\n\n\nb\r", {"a\r", "", "", "b\r"}},
        {"invalid UTF-8 counts as empty", "good\n\xff\xfe bad\n", {""}},
        {"valid multibyte text", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80\n", {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use the same time and kind. Clearing both folders keeps a case from reading
        // the record of the one before it, or from finding its log where none should exist.
        std::filesystem::remove_all(dir / "home/crashes");
        std::filesystem::remove_all(dir / "logs");
        // An empty string is still written as a file; only nullopt skips it. Both cases expect one
        // empty piece but start from different states on disk.
        if (c.log) dir.write("logs/app-server.log", *c.log);
        recordCrash("server", at, 1);
        const auto record = onlyRecord();
        EXPECT_EQ(record.at("log").get<std::vector<std::string>>(), c.expected);
    }
}

TEST_F(CrashRecordTest, ServerRecordIsNamedAfterItsTimeAndCarriesTheExitStatus) {
    dir.write("logs/app-server.log", "booting\nfailed\n");
    recordCrash("server", at + std::chrono::milliseconds(999), 1);  // whole seconds, not rounded
    // The name has dashes where the time has colons; the "at" value inside the object keeps its
    // colons.
    EXPECT_EQ(dir.list("home/crashes"), std::vector<std::string>{"2025-03-04T05-06-07Z-server.json"});
    const auto text = *dir.read("home/crashes/2025-03-04T05-06-07Z-server.json");
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact, on one line";
    const auto record = nlohmann::json::parse(text);
    // Comparing parsed objects ignores the order of the keys, but an extra or missing key makes
    // them unequal.
    EXPECT_EQ(record, nlohmann::json::parse(R"({"at":"2025-03-04T05:06:07Z","kind":"server","version":"9.8.7",
                                               "log":["booting","failed",""],"exit":1})"));
    // The comparison above would also accept 1.0, since nlohmann::json treats it as equal to 1.
    EXPECT_TRUE(record.at("exit").is_number_integer());
}

TEST_F(CrashRecordTest, AppRecordHasNoExitKeyAtAll) {
    recordCrash("app", at, std::nullopt);
    const auto record = onlyRecord();
    EXPECT_EQ(record.at("kind"), "app");
    // Tells a missing key from one that holds null.
    EXPECT_FALSE(record.contains("exit"));
    EXPECT_EQ(dir.list("home/crashes"), std::vector<std::string>{"2025-03-04T05-06-07Z-app.json"});
}

TEST_F(CrashRecordTest, SameKindInTheSameSecondReplacesTheEarlierRecord) {
    recordCrash("server", at, 1);
    // Both times cut down to 05:06:07, so the names are equal and status 2 takes the place of 1.
    // The app record differs in kind and stays beside it.
    recordCrash("server", at + std::chrono::milliseconds(400), 2);
    recordCrash("app", at, std::nullopt);
    EXPECT_EQ(dir.list("home/crashes"),
              (std::vector<std::string>{"2025-03-04T05-06-07Z-app.json", "2025-03-04T05-06-07Z-server.json"}));
    const auto server = nlohmann::json::parse(*dir.read("home/crashes/2025-03-04T05-06-07Z-server.json"));
    EXPECT_EQ(server.at("exit"), 2);
}

TEST_F(CrashRecordTest, UnwritableCrashDirectoryIsIgnored) {
    // A plain file under the folder's name stops even root, whom missing write permission would
    // not.
    dir.write("home/crashes", "a file where the folder should be");
    recordCrash("server", at, 1);  // must neither throw nor crash
    EXPECT_EQ(dir.read("home/crashes"), "a file where the folder should be");
}

// A disk that fills up while the record is written, shown here by a file size limit: no
// half-written record (which would read as broken JSON) and no temporary file is left.
// Found by running the program on a full file system.
TEST_F(CrashRecordTest, FullDiskLeavesNoPartialRecord) {
    // Makes the server record far longer than the 64 bytes allowed below.
    dir.write("logs/app-server.log", std::string(4000, 'x') + "\n");
    std::filesystem::create_directories(dir / "home/crashes");
    // Has the name the failing server record would get, so the test also shows that a failed write
    // leaves the earlier record whole.
    dir.write("home/crashes/2025-03-04T05-06-07Z-server.json", "{\"kind\":\"earlier\"}");

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with an error instead, so this has to come before the limit is set.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards without privileges. The limit holds for the whole process, which is why the
    // checks wait until it is lifted.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    recordCrash("server", at, 1);
    recordCrash("app", at, std::nullopt);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Comes after the limit is restored; the other way round, a write in between could still end
    // the process.
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(dir.list("home/crashes"), std::vector<std::string>{"2025-03-04T05-06-07Z-server.json"});
    EXPECT_EQ(dir.read("home/crashes/2025-03-04T05-06-07Z-server.json"), "{\"kind\":\"earlier\"}");
}

TEST(CrashTimestamp, IsUtcWithWholeSecondsAndZ) {
    // One millisecond before 05:06:07 is 05:06:06.999 and is written as 05:06:06, so fractions are
    // cut off. The last row is a leap day in a century year, which exists because 2000 is
    // divisible by 400.
    const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
        {at, "2025-03-04T05:06:07Z"},
        {at - std::chrono::milliseconds(1), "2025-03-04T05:06:06Z"},
        {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {system_clock::time_point{std::chrono::seconds(951782400)}, "2000-02-29T00:00:00Z"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(crashTimestamp(t), text);
}

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
    // The row with a NUL gives its length, 3 + 1 + 6 = 10, because a string made from the bare
    // literal would end at the NUL. The upper bound is tried from both sides, with the last code
    // point and the one after it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain ascii\n", true},
        {std::string("nul\0inside", 10), true},
        {"\xc3\xa9", true},
        {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
        {"\xc3", false},                      // cut short
        {"\x80", false},                      // lone continuation
        {"\xc0\xaf", false},                  // overlong "/"
        {"\xe0\x80\xaf", false},              // overlong, three bytes
        {"\xed\xa0\x80", false},              // a surrogate
        {"\xf4\x90\x80\x80", false},          // past U+10FFFF
        {"\xf8\x88\x80\x80\x80", false},      // five-byte form
    };
    for (const auto& [bytes, valid] : cases) EXPECT_EQ(isValidUtf8(bytes), valid) << testing::PrintToString(bytes);
}

TEST(CrashPaths, FollowTheRecord) {
    TempDir dir;
    // The path functions take no arguments, so this record has to stay in force until the checks
    // are done.
    ScopedRecord scoped(recordIn(dir, 4747));
    EXPECT_EQ(serverLog(), dir / "logs/app-server.log");
    EXPECT_EQ(runningMark(), dir / "home/app.running");
    EXPECT_EQ(crashDirectory(), dir / "home/crashes");
}

}  // namespace
}  // namespace tarnwick::test
