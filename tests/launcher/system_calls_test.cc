// The portable system calls against Linux's on the same trees and programs: whichever set a
// build uses, the core sees the same folders, the same opens and the same children.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/system_linux.h"
#include "platform/system.h"
#include "platform/unique_fd.h"
#include "tests/launcher/run_program.h"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

using platform::EntryType;
using platform::SystemCalls;
using testing::TempDir;
using testing::writeFile;

// Puts the Linux and the portable implementation of SystemCalls through the same folder trees,
// child programs and threads, holding both to fixed expectations or to each other. Tests that loop
// over both run the same assertions on each in turn. Folder listings pass through listAll, which
// turns them into a map from name to type, so the order of entries plays no part. Spawned children
// are judged by their own /proc text, which statField and statusLine take apart. The processor
// count is where the two may rightly differ.
const SystemCalls& onLinux() { return platform::linuxSystemCalls(); }
const SystemCalls& portable() { return platform::portableSystemCalls(); }

// Every entry of a listing with its type; a type the listing leaves unknown is asked of the
// entry, as the walk does.
std::map<std::string, EntryType> listAll(const SystemCalls& system, int atFd, const char* path) {
    std::map<std::string, EntryType> out;
    const auto reader = system.readFolder(atFd, path);
    // A refused listing becomes one made-up entry, so it cannot pass for an empty folder, whose
    // map is empty.
    if (!reader) return {{"(not listed)", EntryType::other}};
    // An empty batch marks the end. Each name is copied into the map before the next batch is
    // asked for.
    for (auto batch = reader->next(); !batch.empty(); batch = reader->next()) {
        for (const auto& e : batch) {
            EntryType type = e.type;
            if (type == EntryType::unknown) {
                // The name is looked up relative to the reader's own folder, without following
                // links, or "folder-link" would come out as a folder. Zeroed first, so a failed
                // fstatat leaves a mode that matches none of the tests below and gives `other`.
                struct stat info {};
                ::fstatat(reader->fd(), e.name, &info, AT_SYMLINK_NOFOLLOW);
                type = S_ISDIR(info.st_mode) ? EntryType::folder
                       : S_ISLNK(info.st_mode) ? EntryType::link
                       : S_ISREG(info.st_mode) ? EntryType::regular
                                               : EntryType::other;
            }
            // The map alone would hide a repeated name; emplace reports it by refusing the second
            // one.
            EXPECT_TRUE(out.emplace(e.name, type).second) << "listed twice: " << e.name;
        }
    }
    return out;
}

TEST(SystemCalls, BothListFoldersAlike) {
    TempDir tree;
    const std::string root = tree.path();
    writeFile(root + "/plain.rb", "x");
    writeFile(root + "/.hidden", "x");
    fs::create_directories(root + "/sub/deeper");
    fs::create_directories(root + "/empty");
    fs::create_symlink(root + "/plain.rb", root + "/file-link");
    fs::create_directory_symlink(root + "/sub", root + "/folder-link");
    fs::create_symlink(root + "/nowhere", root + "/broken-link");
    // A FIFO is neither folder, link nor regular file, so it stands for `other`.
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
    // More entries than one batch holds, with long names.
    for (int i = 0; i < 1500; ++i) writeFile(root + "/many/" + std::string(100, 'n') + std::to_string(i), "");

    // Successive listings start from this one descriptor, so a reader that moved its position
    // would leave the next with nothing to list.
    const platform::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd);
    // The map is the full answer: "." and ".." must be left out, ".hidden" must stay, and "deeper"
    // is absent because a listing does not descend.
    const std::map<std::string, EntryType> expected = {
        {".hidden", EntryType::regular},   {"broken-link", EntryType::link}, {"empty", EntryType::folder},
        {"file-link", EntryType::link},    {"folder-link", EntryType::link}, {"many", EntryType::folder},
        {"pipe", EntryType::other},        {"plain.rb", EntryType::regular}, {"sub", EntryType::folder},
    };
    EXPECT_EQ(listAll(onLinux(), rootFd.get(), "."), expected);
    EXPECT_EQ(listAll(portable(), rootFd.get(), "."), expected);
    // The names alone take over 150,000 bytes. The count is checked first, so that the comparison
    // after it cannot pass on two equally short listings.
    EXPECT_EQ(listAll(onLinux(), rootFd.get(), "many").size(), 1500u);
    EXPECT_EQ(listAll(portable(), rootFd.get(), "many"), listAll(onLinux(), rootFd.get(), "many"));
    EXPECT_EQ(listAll(portable(), rootFd.get(), "empty"), (std::map<std::string, EntryType>{}));

    // What neither lists: a file, a link to a folder (never followed), nothing at all.
    for (const char* path : {"plain.rb", "folder-link", "gone"}) {
        for (const SystemCalls* system : {&onLinux(), &portable()}) {
            // Cleared so that a value left by an earlier call cannot satisfy the check below.
            errno = 0;
            EXPECT_EQ(system->readFolder(rootFd.get(), path), nullptr) << path;
            EXPECT_NE(errno, 0) << path;
        }
    }
}

TEST(SystemCalls, BothOpenFoldersForLookups) {
    TempDir tree;
    // Nothing else here makes "a" and "a/b", so the test relies on writeFile creating missing
    // parent folders.
    writeFile(tree.path() + "/a/b/file", "abc");
    const platform::UniqueFd rootFd(::open(tree.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct Case {
        const char* path;
        int error;  // 0: opens, and a file in it opens through it
    };
    for (const Case c : {Case{"a/b", 0}, Case{"a/b/file", ENOTDIR}, Case{"a/gone", ENOENT}}) {
        for (const SystemCalls* system : {&onLinux(), &portable()}) {
            errno = 0;
            const platform::UniqueFd folder(system->openLookupFolder(rootFd.get(), c.path));
            // This holds for success too: with an expected 0, the call must leave errno as it was
            // set above.
            EXPECT_EQ(errno, c.error) << c.path;
            if (c.error != 0) continue;
            ASSERT_TRUE(folder) << c.path;
            EXPECT_TRUE(::fcntl(folder.get(), F_GETFD) & FD_CLOEXEC);
            // The folder is tried through openat rather than by listing it, so a descriptor good
            // only for lookups is enough.
            const platform::UniqueFd file(::openat(folder.get(), "file", O_RDONLY | O_CLOEXEC));
            EXPECT_TRUE(file) << c.path;
        }
    }
}

TEST(SystemCalls, ProcessorsOfTheAffinityMask) {
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    EXPECT_EQ(portable().usableProcessors(), std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_GE(onLinux().usableProcessors(), 1u);
    EXPECT_LE(onLinux().usableProcessors(), portable().usableProcessors());
    // A thread pinned to one processor may use one; the portable count cannot tell.
    unsigned pinned = 0;
    // Affinity set with pid 0 belongs to the calling thread, so the pin ends with this one and
    // other tests keep the whole mask. An ASSERT in here leaves only the lambda; `pinned` then
    // stays 0 and the check after the join fails as well.
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
        // Processor 0 may be outside the allowed set, so the first allowed one is searched for:
        // with {2, 3} the loop stops at 2.
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
        pinned = onLinux().usableProcessors();
    }).join();
    EXPECT_EQ(pinned, 1u);
}

// One field of /proc/<pid>/stat, counted after the command's closing parenthesis.
std::string statField(const std::string& stat, int field) {
    // The command may itself hold spaces or parentheses, so counting starts after the last ")".
    // Skipping ") " lands on field 3: for "77 (cat) R 10 77 77", field 6 reads R, 10, 77, 77 and
    // returns the last, the session.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string value;
    for (int i = 3; i <= field; ++i) rest >> value;
    return value;
}

std::string statusLine(const std::string& status, const std::string& name) {
    // The leading newline ties the name to the start of a line. A missing name gives "(none)", on
    // which stoull in the caller throws rather than yielding a mask of 0.
    const auto at = status.find("\n" + name + ":");
    if (at == std::string::npos) return "(none)";
    const auto start = status.find_first_not_of(" \t", at + name.size() + 2);
    return status.substr(start, status.find('\n', start) - start);
}

TEST(SystemCalls, BothSpawnAlike) {
    // What the child must not inherit: a blocked and an ignored signal of this thread.
    sigset_t blocked, before;
    // A blocked mask and ignored signals both survive fork and exec, so they show up in the child
    // unless spawn resets them. The old mask and action are kept to be put back after the loop.
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old), 0);

    for (const bool newSession : {false, true}) {
        for (const SystemCalls* system : {&onLinux(), &portable()}) {
            const char* which = system == &portable() ? "portable" : "Linux";
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            // /proc/self is resolved by the running cat, so the child describes itself after exec.
            // Its stat line comes first, then the status lines, all through the one pipe.
            const pid_t pid = system->spawn({"/bin/cat", {"/proc/self/stat", "/proc/self/status"}, out[1], newSession});
            ::close(out[1]);
            ASSERT_GT(pid, 0) << which;
            std::string text;
            char buffer[4096];
            // Reading ends only when every write end is closed, which is why the parent closed its
            // own first. Draining the pipe before waitpid also keeps a child from blocking on a
            // full pipe while the parent waits for it.
            for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
            ::close(out[0]);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << which;

            const std::string stat = text.substr(0, text.find('\n'));
            // A session's leader has a session number equal to its pid, so equality must hold
            // exactly when a new session was asked for.
            EXPECT_EQ(statField(stat, 6) == std::to_string(pid), newSession) << which << ": " << stat;
            if (!newSession) {
                EXPECT_EQ(statField(stat, 6), std::to_string(::getsid(0))) << which;
            }
            // glibc's posix_spawn leaves its own two internal signals ignored; the ones a
            // program uses are what matter.
            const auto mask = [&](const char* line) { return std::stoull(statusLine(text, line), nullptr, 16); };
            // The masks are hexadecimal with signal n at bit n - 1: where SIGUSR1 is 10, an
            // inherited block would read 200.
            EXPECT_EQ(mask("SigBlk"), 0u) << which;
            // The mask keeps bits 0 to 30, signals 1 to 31, and so drops the library's internal
            // ones above them.
            EXPECT_EQ(mask("SigIgn") & ((1ull << 31) - 1), 0u) << which;
        }
    }
    ::sigaction(SIGUSR2, &old, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

    // Standard input is /dev/null, and what cannot be started says why.
    TempDir dir;
    writeFile(dir.path() + "/not-executable", "#!/bin/sh\n");
    struct Case {
        std::string program;
        int error;
    };
    for (const auto& c : {Case{dir.path() + "/missing", ENOENT}, Case{dir.path() + "/not-executable", EACCES}}) {
        for (const bool newSession : {false, true}) {
            for (const SystemCalls* system : {&onLinux(), &portable()}) {
                errno = 0;
                // A program that cannot be executed must be reported by spawn itself, through -1
                // and errno, not by a child that starts and then exits.
                EXPECT_EQ(system->spawn({c.program, {}, -1, newSession}), -1) << c.program;
                EXPECT_EQ(errno, c.error) << c.program;
            }
        }
    }
}

TEST(SystemCalls, PrivateDescriptorTableKeepsWhatWasOpen) {
    TempDir dir;
    writeFile(dir.path() + "/f", "abc");
    const platform::UniqueFd shared(::open((dir.path() + "/f").c_str(), O_RDONLY | O_CLOEXEC));
    for (const SystemCalls* system : {&onLinux(), &portable()}) {
        int ownFd = -1;
        // Each implementation gets a thread of its own, so a table made private for the first is
        // not the one the second starts from.
        std::thread([&] {
            system->privateDescriptorTable();
            char c = 0;
            // pread names its offset, so both rounds read 'a'; a plain read would move the shared
            // position and give the second round 'b'.
            EXPECT_EQ(::pread(shared.get(), &c, 1, 0), 1);
            EXPECT_EQ(c, 'a');
            ownFd = ::open((dir.path() + "/f").c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_GE(ownFd, 0);
            ::close(ownFd);
        }).join();
    }
}

}  // namespace
}  // namespace tarnwick
