// The system calls of platform/system.h written to POSIX alone, for systems without a set of
// their own and for testing Linux's against.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/process.h"
#include "platform/system.h"

extern char** environ;

namespace tarnwick::platform {

namespace {

// std::thread counts the processors online; a portable program cannot learn to which of
// them it is pinned.
unsigned usableProcessors() { return std::max(1u, std::thread::hardware_concurrency()); }

// A directory stream: readdir's record lasts only until the next call, so each batch's
// names are copied into a buffer of the reader's own.
class StreamReader final : public FolderReader {
public:
    explicit StreamReader(DIR* dir) : dir_(dir) {}
    ~StreamReader() override { ::closedir(dir_); }

    int fd() const override { return ::dirfd(dir_); }

    std::span<const FolderEntry> next() override {
        constexpr std::size_t batch = 256;
        names_.clear();
        offsets_.clear();
        types_.clear();
        entries_.clear();
        while (types_.size() < batch) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (!entry) break;  // the end, or a read error: what was listed stands
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            offsets_.push_back(names_.size());
            names_.append(name, std::strlen(name) + 1);
            types_.push_back(typeOf(*entry));
        }
        // Pointers into the names only once they stop growing.
        for (std::size_t i = 0; i < types_.size(); ++i) entries_.push_back({names_.data() + offsets_[i], types_[i]});
        return entries_;
    }

private:
    static EntryType typeOf([[maybe_unused]] const dirent& entry) {
#if defined(DT_DIR) && defined(DT_REG) && defined(DT_LNK) && defined(DT_UNKNOWN)
        switch (entry.d_type) {
        case DT_UNKNOWN: return EntryType::unknown;
        case DT_DIR: return EntryType::folder;
        case DT_REG: return EntryType::regular;
        case DT_LNK: return EntryType::link;
        default: return EntryType::other;
        }
#else
        return EntryType::unknown;
#endif
    }

    DIR* dir_;
    std::string names_;
    std::vector<std::size_t> offsets_;
    std::vector<EntryType> types_;
    std::vector<FolderEntry> entries_;
};

std::unique_ptr<FolderReader> readFolder(int atFd, const char* path) {
    const int fd = ::openat(atFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    return std::make_unique<StreamReader>(dir);
}

int openLookupFolder(int atFd, const char* path) {
#ifdef O_SEARCH
    return ::openat(atFd, path, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#else
    return ::openat(atFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

// In the child between fork and exec: only calls that are safe there.
[[noreturn]] void becomeChild(const SpawnRequest& r, char* const* argv, int reportFd) {
    if (r.newSession) ::setsid();
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    // Every signal number there is: sigaction refuses the ones that are not, and those
    // that cannot be changed.
    for (int s = 1; s < 128; ++s) ::sigaction(s, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(r.outputFd >= 0 ? r.outputFd : null, 1);
        ::dup2(r.outputFd >= 0 ? r.outputFd : null, 2);
        if (null > 2) ::close(null);
    }
    ::execve(r.executable.c_str(), argv, environ);
    const int error = errno;
    (void)!::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

// posix_spawn has no portable way to start a new session, so a new session is fork, setsid
// and exec; the exec's error comes back through a pipe that closes on a successful exec.
pid_t spawn(const SpawnRequest& r) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(r.executable.c_str()));
    for (const auto& a : r.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int report[2];
    if (!openPipe(report)) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) becomeChild(r, argv.data(), report[1]);
    const int forkError = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        errno = forkError;
        return -1;
    }
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n != static_cast<ssize_t>(sizeof childError)) return pid;
    // The exec failed: the child is gone already, reap it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = childError;
    return -1;
}

void privateDescriptorTable() {}

}  // namespace

const SystemCalls& portableSystemCalls() {
    static const SystemCalls calls{usableProcessors, readFolder, openLookupFolder, spawn, privateDescriptorTable};
    return calls;
}

#ifdef TARNWICK_PORTABLE_SYSTEM
const SystemCalls& systemCalls() { return portableSystemCalls(); }
#endif

}  // namespace tarnwick::platform
