// The private writers and the careful readers: modes whatever the umask, existing folders
// and files brought to private modes, and links and pipes planted at a name never followed,
// written through or waited on.
#include "launcher/private_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "launcher/command_shim.h"
#include "launcher/environment.h"
#include "platform/host.h"
#include "tests/launcher/fake_host.h"
#include "tests/launcher/run_program.h"

namespace tarnwick {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

bool isRegular(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

struct Umask {
    explicit Umask(mode_t m) : saved(::umask(m)) {}
    ~Umask() { ::umask(saved); }
    mode_t saved;
};

TEST(PrivateFiles, WritersSetTheirModesWhateverTheUmask) {
    for (const mode_t mask : {mode_t{000}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        const Umask umask(mask);

        const FolderState made = makePrivateFolder(dir / "a/b/c", ExistingFolder::MakePrivate);
        EXPECT_TRUE(made.ready);
        EXPECT_TRUE(made.created);
        EXPECT_TRUE(made.ownedByUser);
        for (const auto& folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir / folder), 0700u) << folder;

        ASSERT_TRUE(createFreshFile(dir / "a/mark"));
        EXPECT_EQ(modeOf(dir / "a/mark"), 0600u);

        const int fd = openPrivateAppend(dir / "a/log");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the child's output blocks like a file's";
        ::close(fd);
        EXPECT_EQ(modeOf(dir / "a/log"), 0600u);

        ASSERT_TRUE(replaceFile(dir / "a/record", "{}"));
        EXPECT_EQ(modeOf(dir / "a/record"), 0600u);
        ASSERT_TRUE(replaceFile(dir / "a/shim", "#!/bin/sh\n", 0755));
        EXPECT_EQ(modeOf(dir / "a/shim"), 0755u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a"), {}), 5) << "no temporary left";
    }
}

TEST(PrivateFiles, ExistingFoldersOfTheUserAreBroughtToTheirRule) {
    struct Case {
        mode_t before;
        ExistingFolder rule;
        mode_t after;
        bool othersCouldWrite;
        bool changed;
    };
    const Case cases[] = {
        {0777, ExistingFolder::MakePrivate, 0700, true, true},
        {0755, ExistingFolder::MakePrivate, 0700, false, true},
        {0700, ExistingFolder::MakePrivate, 0700, false, false},
        {0777, ExistingFolder::DropOthersWrite, 0755, true, true},
        {0775, ExistingFolder::DropOthersWrite, 0755, true, true},
        {0755, ExistingFolder::DropOthersWrite, 0755, false, false},
        {0711, ExistingFolder::DropOthersWrite, 0711, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + (c.rule == ExistingFolder::MakePrivate ? " private" : " drop"));
        TempDir dir;
        std::filesystem::create_directory(dir / "f");
        ::chmod((dir / "f").c_str(), c.before);

        const FolderState state = makePrivateFolder(dir / "f", c.rule);

        EXPECT_TRUE(state.ready);
        EXPECT_FALSE(state.created);
        EXPECT_TRUE(state.ownedByUser);
        EXPECT_EQ(state.othersCouldWrite, c.othersCouldWrite);
        EXPECT_EQ(state.changed, c.changed);
        EXPECT_EQ(modeOf(dir / "f"), c.after);
    }
}

// A link planted at a name the program writes or reads leaves its target exactly as it
// was: the writers replace the link itself, the readers refuse it.
TEST(PrivateFiles, LinksAreNeverFollowed) {
    TempDir dir;
    const std::string target = dir / "precious";
    const std::string link = dir / "name";
    const auto plant = [&] {
        writeFile(target, "keep me\n");
        ::chmod(target.c_str(), 0644);
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
    };

    plant();
    EXPECT_FALSE(readRegularFile(link, 1024).has_value());
    EXPECT_FALSE(readRegularFileTail(link, 1024).has_value());
    makeFilePrivate(link);
    EXPECT_EQ(modeOf(target), 0644u);

    ASSERT_TRUE(createFreshFile(link));
    EXPECT_TRUE(isRegular(link));
    EXPECT_EQ(readFile(target), "keep me\n");

    plant();
    const int fd = openPrivateAppend(link);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new\n", 4), 4);
    ::close(fd);
    EXPECT_TRUE(isRegular(link));
    EXPECT_EQ(readFile(link), "new\n");
    EXPECT_EQ(readFile(target), "keep me\n");

    plant();
    ASSERT_TRUE(replaceFile(link, "replaced"));
    EXPECT_EQ(readFile(link), "replaced");
    EXPECT_EQ(readFile(target), "keep me\n");
    EXPECT_EQ(modeOf(target), 0644u);

    // A link to a folder is the user's way of keeping it elsewhere: used, never changed.
    std::filesystem::create_directory(dir / "kept");
    ::chmod((dir / "kept").c_str(), 0755);
    std::filesystem::create_directory_symlink(dir / "kept", dir / "folder-link");
    const FolderState state = makePrivateFolder(dir / "folder-link", ExistingFolder::MakePrivate);
    EXPECT_TRUE(state.ready);
    EXPECT_TRUE(state.isLink);
    EXPECT_EQ(modeOf(dir / "kept"), 0755u);
}

// A pipe at a name that is read or appended to never holds the caller: readers refuse it
// at once, the log's writer replaces it with a file, whether or not someone reads the pipe.
TEST(PrivateFiles, PlantedPipesNeverBlock) {
    for (const bool withReader : {false, true}) {
        SCOPED_TRACE(withReader ? "with a reader" : "without a reader");
        TempDir dir;
        const std::string pipe = dir / "log";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
        const int reader = withReader ? ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK) : -1;

        EXPECT_FALSE(readRegularFile(pipe, 1024).has_value());
        EXPECT_FALSE(readRegularFileTail(pipe, 1024).has_value());
        const int fd = openPrivateAppend(pipe);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_TRUE(isRegular(pipe));
        EXPECT_EQ(modeOf(pipe), 0600u);
        if (reader >= 0) ::close(reader);
    }
}

TEST(PrivateFiles, TheLogIsAppendedToAndMadePrivate) {
    TempDir dir;
    writeFile(dir / "log", "earlier\n");
    ::chmod((dir / "log").c_str(), 0644);
    const int fd = openPrivateAppend(dir / "log");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "later\n", 6), 6);
    ::close(fd);
    EXPECT_EQ(readFile(dir / "log"), "earlier\nlater\n");
    EXPECT_EQ(modeOf(dir / "log"), 0600u);
}

TEST(PrivateFiles, ReadsAreBounded) {
    TempDir dir;
    writeFile(dir / "f", "0123456789");
    EXPECT_EQ(readRegularFile(dir / "f", 10), "0123456789");
    EXPECT_FALSE(readRegularFile(dir / "f", 9).has_value());
    EXPECT_FALSE(readRegularFile(dir / "missing", 9).has_value());

    struct Case {
        const char* bytes;
        std::size_t limit;
        std::uintmax_t from;  // where the part of interest begins
        const char* tail;
    };
    const Case cases[] = {
        {"one\ntwo\nthree\n", 100, 0, "one\ntwo\nthree\n"},  // all of it
        {"one\ntwo\nthree\n", 8, 0, "three\n"},              // the cut line is dropped
        {"one\ntwo\nthree\n", 10, 0, "two\nthree\n"},        // a window starting at a line keeps it
        {"one\ntwo\nthree\n", 6, 0, "three\n"},
        {"one\ntwo\nthree\n", 5, 0, ""},                     // no whole line fits
        {"one\ntwo", 3, 0, "two"},                           // the last line need not end
        {"one\ntwo\nthree\n", 100, 4, "two\nthree\n"},       // only what follows `from`
        {"one\ntwo\nthree\n", 8, 4, "three\n"},              // and of that only the end
        {"one\n", 100, 40, "one\n"},                          // a file shorter than `from` is all new
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " from " + std::to_string(c.from));
        writeFile(dir / "log", c.bytes);
        EXPECT_EQ(readRegularFileTail(dir / "log", c.limit, c.from), std::string(c.tail));
    }
}


// The shim's folder: never written into when it or the data folder belongs to another
// user, and others' write permission taken away with one log line.
class RecordingHost : public testing::FakeHost {
public:
    void systemLog(std::string_view line) const override { lines.emplace_back(line); }
    mutable std::vector<std::string> lines;
};

TEST(WriteShim, OthersMayNotWriteTheShimsFolderAndAForeignDataFolderGetsNone) {
    RecordingHost host;
    platform::installHost(&host);
    const Environment saved = record();
    TempDir dir;
    Environment e;
    e.home = dir / "home";
    e.executablePath = "/opt/Tarnwick.app/Contents/MacOS/Tarnwick";
    setRecord(e);

    std::filesystem::create_directories(e.home + "/bin");
    ::chmod((e.home + "/bin").c_str(), 0777);
    writeShim();
    EXPECT_EQ(modeOf(e.home + "/bin"), 0755u);
    EXPECT_EQ(modeOf(e.home + "/bin/tarnwick"), 0755u);
    EXPECT_EQ(host.lines, std::vector<std::string>{"Tarnwick: other users could write to " + e.home +
                                                   "/bin; that permission is removed"});

    host.lines.clear();
    std::filesystem::remove(e.home + "/bin/tarnwick");
    if (::geteuid() == 0 && ::chown(e.home.c_str(), 65534, 65534) == 0) {
        writeShim();
        EXPECT_FALSE(std::filesystem::exists(e.home + "/bin/tarnwick"));
        EXPECT_EQ(host.lines, std::vector<std::string>{"Tarnwick: the data folder " + e.home +
                                                       " belongs to another user; the command shim is not written"});
    }
    setRecord(saved);
    platform::installHost(nullptr);
}

}  // namespace
}  // namespace tarnwick
