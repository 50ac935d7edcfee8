// The swap's view of the old instance: it has ended only when every thread of it has, since
// until then its files (its session bus connection among them) stay open.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/update_host.h"

namespace tarnwick::platform {
namespace {

// The state letter of a process's leader, or 0 once nothing is known of it.
char leaderState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Checks `done` until it holds; the deadline only bounds a failing test.
template <typename Condition>
bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ProcessRunningTest, AProcessRunsUntilItsLastThreadHasEnded) {
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(release[1]);
        // A thread that stays until the test lets it go, while the leader leaves first, as
        // the main thread of a program that quits does before the others are torn down.
        std::thread holder([fd = release[0]] {
            char byte;
            while (::read(fd, &byte, 1) > 0) {
            }
        });
        holder.detach();
        ::syscall(SYS_exit, 0);
    }
    ::close(release[0]);

    ASSERT_TRUE(eventually([&] { return leaderState(child) == 'Z'; })) << "the leader ends first";
    EXPECT_TRUE(processRunning(child)) << "a thread of it still runs";

    ::close(release[1]);
    ASSERT_TRUE(eventually([&] { return !processRunning(child); })) << "its last thread ends";
    // Ended, but not collected yet: a parent that never waits must not hold the swap up.
    EXPECT_EQ(leaderState(child), 'Z');

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(processRunning(child));
}

TEST(ProcessRunningTest, NoProcessIsNotRunning) {
    EXPECT_FALSE(processRunning(0));
    EXPECT_FALSE(processRunning(-1));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(processRunning(child));
    EXPECT_TRUE(processRunning(::getpid()));
}

}  // namespace
}  // namespace tarnwick::platform
