#include "launcher/server_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tarnwick {

bool ignoredInServerTree(std::string_view rel) {
    return rel.starts_with(".") || rel.find("/.") != std::string_view::npos ||
           rel.starts_with("tmp/") || rel.starts_with("log/") || !rel.ends_with(".rb");
}

// A walk of its own rather than std::filesystem's: the entry types come straight from the
// directory listing, folders are opened relative to the root, and no folder stays open while
// its children are walked, so however deep the tree, the walk cannot run out of descriptors
// and stop early. Folders are listed one at a time, so several threads can share a walk.
bool listServerFolder(int rootFd, const std::string& folder, std::vector<std::string>& subfolders,
                      const std::function<bool(const std::string& rel)>& visit) {
    const int fd = folder.empty()
                       ? ::dup(rootFd)
                       : ::openat(rootFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return true;  // unreadable or gone: passed over, as a file manager would
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return true;
    }
    bool keepGoing = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        std::string rel = folder.empty() ? std::string(name) : folder + "/" + std::string(name);

        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
        }
        // Every real folder is walked, hidden, tmp/ and log/ ones too; only their entries
        // are ignored. Linked folders are not walked.
        if (type == DT_DIR) {
            subfolders.push_back(std::move(rel));
            continue;
        }
        if (ignoredInServerTree(rel)) continue;
        if (type == DT_LNK) {
            struct stat target {};
            if (::fstatat(::dirfd(dir), entry->d_name, &target, 0) != 0 || S_ISDIR(target.st_mode)) {
                continue;
            }
        }
        if (!visit(rel)) {
            keepGoing = false;
            break;
        }
    }
    ::closedir(dir);
    return keepGoing;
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
