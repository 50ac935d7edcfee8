#include "launcher/private_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarnwick {

namespace {

constexpr mode_t permissionBits = 07777;
constexpr mode_t othersWrite = S_IWGRP | S_IWOTH;

bool ownedByUser(const struct stat& info) { return info.st_uid == ::geteuid(); }

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Opens a file for reading only when it is a regular file reached without a link. A pipe
// opens at once with O_NONBLOCK (no writer is waited for) and is then refused by its type.
int openRegularForReading(const std::string& path, struct stat& info) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from `offset` until the end or until `most` bytes; false on a read error.
bool readFrom(int fd, off_t offset, std::size_t most, std::string& out) {
    char buffer[65536];
    while (out.size() < most) {
        const std::size_t want = std::min(sizeof buffer, most - out.size());
        const ssize_t n = ::pread(fd, buffer, want, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

// Sets exactly 0700 on a folder made just now: mkdir's mode passes through the umask,
// which may take bits away (a umask of 077 is fine, one of 0777 would leave none).
void settleNewFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    ::fchmod(fd, privateFolderMode);
    ::close(fd);
}

// Makes every missing folder of `path`, each with 0700. True when the last one was made
// here.
bool makeMissingFolders(const std::string& path) {
    bool madeLast = false;
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        const std::string prefix = path.substr(0, at);
        if (prefix.empty() || prefix == "/") continue;
        if (::mkdir(prefix.c_str(), privateFolderMode) == 0) {
            settleNewFolder(prefix);
            madeLast = at == std::string::npos || at + 1 == path.size();
        } else if (errno != EEXIST) {
            return false;
        } else {
            madeLast = false;
        }
    }
    return madeLast;
}

// Removes a file, a link or an empty folder at `path`; true when nothing is there now.
bool removeAnything(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    if (errno == EISDIR || errno == EPERM) return ::rmdir(path.c_str()) == 0;
    return false;
}

}  // namespace

FolderState makePrivateFolder(const std::string& path, ExistingFolder existing) {
    FolderState state;
    if (path.empty()) return state;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) return state;
        state.created = makeMissingFolders(path);
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return state;
        state.ready = true;
        state.ownedByUser = ownedByUser(info);
        if (state.created) return state;
        // Someone else made it in the meantime: look at it like any folder found there.
    }
    if (S_ISLNK(info.st_mode)) {
        // A link the user made to keep the folder elsewhere is theirs to look after; its
        // target's permissions are not ours to change through it.
        state.isLink = true;
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return state;
        state.ready = true;
        state.ownedByUser = ownedByUser(target);
        state.othersCouldWrite = (target.st_mode & othersWrite) != 0;
        return state;
    }
    if (!S_ISDIR(info.st_mode)) return state;

    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        state.ready = true;
        state.ownedByUser = ownedByUser(info);
        state.othersCouldWrite = (info.st_mode & othersWrite) != 0;
        return state;
    }
    if (::fstat(fd, &info) == 0) {
        state.ready = true;
        state.ownedByUser = ownedByUser(info);
        const mode_t mode = info.st_mode & permissionBits;
        state.othersCouldWrite = (mode & othersWrite) != 0;
        if (state.ownedByUser) {
            const mode_t wanted = existing == ExistingFolder::MakePrivate ? privateFolderMode : (mode & ~othersWrite);
            if (wanted != mode) state.changed = ::fchmod(fd, wanted) == 0;
        }
    }
    ::close(fd);
    return state;
}

void makeFilePrivate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ownedByUser(info) &&
        (info.st_mode & permissionBits) != privateFileMode) {
        ::fchmod(fd, privateFileMode);
    }
    ::close(fd);
}

bool createFreshFile(const std::string& path) {
    if (!removeAnything(path)) return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, privateFileMode);
    if (fd < 0) return false;
    const bool ok = ::fchmod(fd, privateFileMode) == 0;
    return ::close(fd) == 0 && ok;
}

int openPrivateAppend(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_NONBLOCK: a pipe planted here with no reader fails at once instead of holding
        // the main thread until someone opens its other end.
        const int fd = ::open(path.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                              privateFileMode);
        if (fd >= 0) {
            struct stat info {};
            if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
                if (ownedByUser(info) && (info.st_mode & permissionBits) != privateFileMode) {
                    ::fchmod(fd, privateFileMode);
                }
                // The child writes to this descriptor as its standard output, which must
                // block like any file's.
                const int flags = ::fcntl(fd, F_GETFL);
                if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                return fd;
            }
            ::close(fd);
        } else if (errno != ELOOP && errno != ENXIO && errno != EISDIR) {
            return -1;
        }
        if (!removeAnything(path)) return -1;
    }
    return -1;
}

bool replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
    std::string temporary = path + ".XXXXXX";
    // mkstemp creates the file with O_EXCL and 0600, so nothing planted under that name is
    // written through.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    // The final mode before the rename, so the file is never there without it.
    bool ok = ::fchmod(fd, mode) == 0;
    ok = writeAll(fd, bytes) && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t limit) {
    struct stat info {};
    const int fd = openRegularForReading(path, info);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    const bool ok = info.st_size >= 0 && static_cast<std::size_t>(info.st_size) <= limit &&
                    readFrom(fd, 0, limit + 1, bytes) && bytes.size() <= limit;
    ::close(fd);
    if (!ok) return std::nullopt;
    return bytes;
}

std::optional<std::string> readRegularFileTail(const std::string& path, std::size_t limit, std::uintmax_t from) {
    struct stat info {};
    const int fd = openRegularForReading(path, info);
    if (fd < 0) return std::nullopt;
    const auto size = static_cast<std::uintmax_t>(info.st_size > 0 ? info.st_size : 0);
    // A file shorter than `from` was replaced meanwhile: all of it is new.
    const std::uintmax_t begin = size >= from ? from : 0;
    const bool cut = size - begin > limit;
    // When cut, one byte before the window as well: when it is a line feed, the window's
    // first line is whole and stays.
    const off_t start = cut ? static_cast<off_t>(size - limit - 1) : static_cast<off_t>(begin);
    std::string bytes;
    const bool ok = readFrom(fd, start, cut ? limit + 1 : limit, bytes);
    ::close(fd);
    if (!ok) return std::nullopt;
    if (cut) {
        const auto lf = bytes.find('\n');
        bytes.erase(0, lf == std::string::npos ? bytes.size() : lf + 1);
    }
    return bytes;
}

std::optional<struct timespec> modificationTimeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    // Whole seconds: st_mtime is there on every system (Darwin names the finer field
    // st_mtimespec), and a crash record's time shows no more.
    struct timespec at {};
    at.tv_sec = info.st_mtime;
    return at;
}

}  // namespace tarnwick
