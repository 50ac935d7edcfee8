// The web view's dealings with its engine process on real WebKitGTK: the acceleration policy
// it is created with, and how the end of its web process is reported.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gtk_test_support.h"

namespace tarnwick::test {
namespace {

using platform::AccelerationPolicy;
using platform::WebProcessEnd;
using platform::WebViewOptions;
using platform::gtk::WebViewGtk;

TEST(WebViewEngineTest, AccelerationPolicyIsSetBeforeTheFirstLoad) {
    for (const auto policy : {AccelerationPolicy::Never, AccelerationPolicy::EngineDefault}) {
        WebViewOptions options;
        options.acceleration = policy;
        WebViewGtk view(options);
        const auto set = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view.view()));
        EXPECT_EQ(set == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, policy == AccelerationPolicy::Never);
        ASSERT_TRUE(loadHtmlAndWait(view, "<p>drawn</p>"));
    }
}

// How many threads a process runs; its engine has started them once it is past its launch.
int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
    }
    return 0;
}

// This process's running web processes, by the name the kernel keeps (15 characters). One
// still being launched is left out: WebKit's UI process aborts when it loses one then.
std::vector<pid_t> webProcessChildren() {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        char state = 0;
        pid_t parent = 0;
        std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent);
        if (comm == "WebKitWebProces" && parent == ::getpid() && state != 'Z' && threadsOf(pid) >= 8) {
            found.push_back(pid);
        }
    }
    ::closedir(proc);
    return found;
}

TEST(WebViewEngineTest, EndOfTheWebProcessIsReportedWithItsCause) {
    WebViewGtk view(WebViewOptions{});
    std::vector<WebProcessEnd> ends;
    view.setWebProcessEnded([&](WebProcessEnd end) { ends.push_back(end); });

    ASSERT_TRUE(loadHtmlAndWait(view, "<p>first</p>"));
    webkit_web_view_terminate_web_process(view.view());
    ASSERT_TRUE(spinUntil([&] { return !ends.empty(); }));
    EXPECT_EQ(ends, std::vector<WebProcessEnd>{WebProcessEnd::EndedByUs});

    // A process killed from outside is a crash to the engine. The page is loaded first, so
    // the process is past its launch, which WebKit does not survive losing it in.
    ASSERT_TRUE(loadHtmlAndWait(view, "<p>second</p>"));
    const auto children = webProcessChildren();
    ASSERT_FALSE(children.empty());
    for (const pid_t pid : children) ::kill(pid, SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return ends.size() == 2; }));
    EXPECT_EQ(ends.back(), WebProcessEnd::Crashed);

    // The view recovers with the next load.
    ASSERT_TRUE(loadHtmlAndWait(view, "<p>third</p>"));
    EXPECT_EQ(callAndWait(view, "return document.body.textContent"), "third");
}

}  // namespace
}  // namespace tarnwick::test
