#include "launcher/server_tree.h"

#include <dirent.h>
#include <sys/types.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/unique_fd.h"

namespace tarnwick {

bool ignoredInServerTree(std::string_view rel) {
    return rel.starts_with(".") || rel.find("/.") != std::string_view::npos ||
           rel.starts_with("tmp/") || rel.starts_with("log/") || !rel.ends_with(".rb");
}

// A walk of its own rather than std::filesystem's: the entry types come straight from the
// directory listing, folders are opened relative to the root, and no folder stays open while
// its children are walked, so however deep the tree, the walk cannot run out of descriptors
// and stop early. Folders are listed one at a time, so several threads can share a walk.
// The listing reads the kernel's records directly: a directory stream would cost two more
// system calls per folder, and the walk lists a thousand folders on every check.
bool listServerFolder(int rootFd, const std::string& folder, std::vector<std::string>& subfolders,
                      const std::function<bool(const std::string& rel)>& visit,
                      const FolderEntryHook& everyEntry) {
    // The root is opened anew rather than duplicated, so its listing has a reading position
    // of its own.
    const int fd = ::openat(rootFd, folder.empty() ? "." : folder.c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return true;  // unreadable or gone: passed over, as a file manager would
    const platform::UniqueFd closer(fd);

    alignas(dirent64) char records[16384];
    for (;;) {
        const ssize_t got = ::getdents64(fd, records, sizeof records);
        if (got <= 0) return true;  // the end, or an unreadable folder: what was listed stands
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(records + at);
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            std::string rel = folder.empty() ? std::string(name) : folder + "/" + std::string(name);

            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat info {};
                if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
            }
            // Every real folder is walked, hidden, tmp/ and log/ ones too; only their entries
            // are ignored. Linked folders are not walked.
            if (type == DT_DIR) {
                subfolders.push_back(std::move(rel));
                continue;
            }
            if (everyEntry && !everyEntry(fd, entry->d_name, rel, type == DT_REG)) return false;
            if (ignoredInServerTree(rel)) continue;
            if (type == DT_LNK) {
                struct stat target {};
                if (::fstatat(fd, entry->d_name, &target, 0) != 0 || S_ISDIR(target.st_mode)) continue;
            }
            if (!visit(rel)) return false;
        }
    }
}

void forEachServerRubyFile(const std::string& root,
                           const std::function<bool(const std::string& rel)>& visit) {
    const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        if (!listServerFolder(rootFd, folder, pending, visit)) break;
    }
    ::close(rootFd);
}

}  // namespace tarnwick
