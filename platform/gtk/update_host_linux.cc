// The updater's Linux specifics: renameat2 for the exchange, pidfds and /proc for running
// programs.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <system_error>

#include "platform/update_host.h"

namespace tarnwick::platform {

std::optional<std::string> exchangeFolders(const std::string& a, const std::string& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return std::nullopt;
    const int error = errno;
    // Only a file system without the exchange gets the two-step fallback; any other
    // failure (missing folder, permissions) would fail there too, less clearly.
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return std::string(std::strerror(error));

    const std::string aside = b + ".exchange";
    if (::rename(a.c_str(), aside.c_str()) != 0) return std::string(std::strerror(errno));
    if (::rename(b.c_str(), a.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::rename(aside.c_str(), a.c_str());
        return reason;
    }
    if (::rename(aside.c_str(), b.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::rename(a.c_str(), b.c_str());
        ::rename(aside.c_str(), a.c_str());
        return reason;
    }
    return std::nullopt;
}

bool executableRunning(const std::string& path, int except) {
    std::error_code ec;
    const auto wanted = std::filesystem::canonical(path, ec);
    if (ec) return false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (*name < '0' || *name > '9') continue;
        if (std::atoi(name) == except) continue;
        char target[4096];
        const std::string link = std::string("/proc/") + name + "/exe";
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (wanted == std::filesystem::path(target)) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

bool processRunning(int pid) {
    if (pid <= 0) return false;
    // A process has ended once all its threads have. The first thread to leave shows the
    // process as a zombie while the others may still run and hold its files, the session
    // bus connection among them: a new instance started then would find the application's
    // name still taken and hand its launch to the one on its way out. A pidfd turns
    // readable only when the last thread is gone.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&ended, 1, 0);
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        if (ready >= 0) return ready == 0;
    } else if (errno == ESRCH) {
        return false;
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // Without pidfds: the leader's state, and whether any other thread is left. The state
    // is the first field after the command name, which is in parentheses and may itself
    // hold spaces or parentheses.
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return !text.empty();
    const char state = text[close + 2];
    if (state != 'Z' && state != 'X') return true;
    std::error_code ec;
    std::size_t threads = 0;
    for (std::filesystem::directory_iterator it(dir + "/task", ec), end; !ec && it != end; it.increment(ec)) ++threads;
    return threads > 1;
}

}  // namespace tarnwick::platform
