#include "tests/server/real_backend.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace tarnwick::test {

RealBackend::RealBackend()
    : loop_(platform::installLoop(&platform::gtk::glibLoop())),
      http_(platform::installHttp(&platform::gtk::soupHttp())),
      processes_(platform::installProcesses(&platform::gtk::posixProcesses())),
      host_(platform::installHost(&platform::nativeHost())) {}

RealBackend::~RealBackend() {
    platform::installLoop(loop_);
    platform::installHttp(http_);
    platform::installProcesses(processes_);
    platform::installHost(host_);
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
        // A process may end between the listing and the read, and the read then fails with
        // ESRCH, which a stream would throw for: such a process is nobody's leftover.
        const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[4096];
        const auto n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (n <= 0) continue;
        const std::string stat(buffer, static_cast<std::size_t>(n));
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
