#include "launcher/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "launcher/environment.h"
#include "launcher/private_files.h"
#include "platform/host.h"
#include "platform/system.h"
#include "platform/unique_fd.h"

namespace tarnwick {

namespace {

// A descriptor that names the folder, for fstat and the step to its parent: one that needs
// no right to read where the system offers it.
platform::UniqueFd openFolder(int atFd, const char* path) {
    return platform::UniqueFd(platform::systemCalls().openLookupFolder(atFd, path));
}

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool othersMayWrite(const struct stat& info, gid_t selfGroup) {
    return (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != selfGroup);
}

}  // namespace

std::optional<ForeignFolder> foreignDataFolder(const std::string& dataFolder, uid_t self, gid_t selfGroup) {
    // The nearest folder that is there: what will be made beneath it is the user's own.
    std::string named = dataFolder.empty() ? std::string(".") : dataFolder;
    platform::UniqueFd fd;
    bool isDataFolder = true;
    for (;;) {
        fd = openFolder(AT_FDCWD, named.c_str());
        if (fd.get() >= 0) break;
        const std::string up = parentOf(named);
        // Something there that is no folder, or a folder that cannot be looked at: the
        // data folder cannot be made or used either, and that is for the writers to say.
        if (errno != ENOENT || up == named) return std::nullopt;
        named = up;
        isDataFolder = false;
    }

    // As the kernel resolved it, so the folder named is the one at fault.
    std::string shown = named;
    if (char* real = ::realpath(named.c_str(), nullptr)) {
        shown = real;
        ::free(real);
    }
    for (;;) {
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return std::nullopt;
        const bool owned = info.st_uid == self || info.st_uid == 0;
        // The data folder of the user's own loses others' write permission at launch; a
        // parent others may write to lets them swap the folder for one of theirs, unless it
        // is sticky, where only a folder's owner may rename or remove it.
        const bool changeable = !isDataFolder && othersMayWrite(info, selfGroup) && (info.st_mode & S_ISVTX) == 0;
        if (!owned || changeable) return ForeignFolder{shown, info.st_uid};

        platform::UniqueFd parent = openFolder(fd.get(), "..");
        if (parent.get() < 0) return std::nullopt;
        struct stat above {};
        if (::fstat(parent.get(), &above) != 0) return std::nullopt;
        // "/" is its own parent.
        if (above.st_dev == info.st_dev && above.st_ino == info.st_ino) return std::nullopt;
        fd = std::move(parent);
        isDataFolder = false;
        shown = shown == "/" ? shown : parentOf(shown);
    }
}

const std::optional<ForeignFolder>& dataFolderRefusal() {
    // Asked before every write to the folder; its owners do not change while Tarnwick runs,
    // so it is read once for each data folder (tests give each run its own).
    static std::string judged;
    static std::optional<ForeignFolder> refusal;
    static bool done = false;
    if (!done || judged != record().home) {
        judged = record().home;
        refusal = foreignDataFolder(judged, ::geteuid(), ::getegid());
        done = true;
    }
    return refusal;
}

namespace {

// Whether a few KiB can be written in `folder`: where nothing can (a full disk), the web
// engine's sandbox fails to start its bus proxy there, and the engine ends the program.
bool canWriteIn(const std::string& folder) {
    std::string name = folder + "/.probe-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    static const char block[8192] = {};
    const bool written = ::write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block) && ::fsync(fd) == 0;
    ::close(fd);
    ::unlink(name.c_str());
    return written;
}

}  // namespace

void useOwnCacheFolder() {
    std::string folder;
    if (!dataFolderRefusal()) {
        folder = record().home + "/cache";
        if (!makePrivateFolder(folder, ExistingFolder::MakePrivate).ready || !canWriteIn(folder)) folder.clear();
    }
    if (folder.empty()) {
        char made[] = "/tmp/tarnwick-cache-XXXXXX";
        if (::mkdtemp(made)) folder = made;
    }
    if (!folder.empty()) ::setenv(cacheVariable, folder.c_str(), 1);
}

std::string refusalSentence(const ForeignFolder& folder) {
    const auto name = platform::host().accountName(folder.owner);
    const std::string account = name && !name->empty() ? *name : "user ID " + std::to_string(folder.owner);
    return "Tarnwick won't use " + folder.path + ": it belongs to " + account +
           ". Set TARNWICK_HOME to a folder of your own.";
}

}  // namespace tarnwick
