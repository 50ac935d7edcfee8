// Linux's system calls for the core: the processors of the affinity mask, the kernel's
// directory records read directly, folders opened only for the path lookups in them, a new
// session from posix_spawn itself, and a descriptor table per thread.

#include "platform/gtk/system_linux.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwick::platform {

namespace {

// A check pinned to two of sixteen processors gains nothing from a third thread.
unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// getdents64 straight into a buffer: a directory stream costs two more system calls per
// folder (the stream's own fstat and allocation), and the bundle check lists thousands.
class RecordReader final : public FolderReader {
public:
    explicit RecordReader(int fd) : fd_(fd) { entries_.reserve(512); }
    ~RecordReader() override { ::close(fd_); }

    int fd() const override { return fd_; }

    std::span<const FolderEntry> next() override {
        entries_.clear();
        while (entries_.empty()) {
            const ssize_t got = ::getdents64(fd_, records_, sizeof records_);
            if (got <= 0) break;  // the end, or an unreadable folder
            for (ssize_t at = 0; at < got;) {
                const auto* record = reinterpret_cast<const dirent64*>(records_ + at);
                at += record->d_reclen;
                const char* name = record->d_name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
                entries_.push_back({name, typeOf(record->d_type)});
            }
        }
        return entries_;
    }

private:
    static EntryType typeOf(unsigned char type) {
        switch (type) {
        case DT_UNKNOWN: return EntryType::unknown;
        case DT_DIR: return EntryType::folder;
        case DT_REG: return EntryType::regular;
        case DT_LNK: return EntryType::link;
        default: return EntryType::other;
        }
    }

    int fd_;
    // Small enough that the first subfolders of a large folder reach other threads early.
    alignas(dirent64) char records_[16384];
    std::vector<FolderEntry> entries_;
};

std::unique_ptr<FolderReader> readFolder(int atFd, const char* path) {
    const int fd = ::openat(atFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    return std::make_unique<RecordReader>(fd);
}

// O_PATH: no read permission needed, so a folder of mode 0111 serves as well as any.
int openLookupFolder(int atFd, const char* path) {
    return ::openat(atFd, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

pid_t spawn(const SpawnRequest& r) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(r.executable.c_str()));
    for (const auto& a : r.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (r.outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, r.outputFd, 1);
        posix_spawn_file_actions_adddup2(&actions, r.outputFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (r.newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, r.executable.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// Threads that open and close thousands of files at once otherwise queue on the one lock
// of the process's descriptor table.
void privateDescriptorTable() { ::unshare(CLONE_FILES); }

}  // namespace

const SystemCalls& linuxSystemCalls() {
    static const SystemCalls calls{usableProcessors, readFolder, openLookupFolder, spawn, privateDescriptorTable};
    return calls;
}

#ifndef TARNWICK_PORTABLE_SYSTEM
const SystemCalls& systemCalls() { return linuxSystemCalls(); }
#endif

}  // namespace tarnwick::platform
