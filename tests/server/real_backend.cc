#include "tests/server/real_backend.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnwick::test {

RealBackend::RealBackend()
    : loop_(platform::installLoop(&platform::gtk::glibLoop())),
      http_(platform::installHttp(&platform::gtk::soupHttp())),
      processes_(platform::installProcesses(&platform::gtk::posixProcesses())) {}

RealBackend::~RealBackend() {
    platform::installLoop(loop_);
    platform::installHttp(http_);
    platform::installProcesses(processes_);
}

bool RealBackend::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto& loop = platform::gtk::glibLoop();
    bool expired = false;
    auto timer = loop.schedule(limit, [&] { expired = true; });
    loop.runUntil([&] { return expired || done(); });
    loop.cancel(timer);
    return done();
}

void becomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::vector<int> childrenOfThisProcess() {
    std::vector<int> children;
    const auto self = ::getpid();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) children.push_back(std::stoi(name));
    }
    return children;
}

}  // namespace tarnwick::test
