/*
 * Walks the server tree depth first and hands the relative path of each examined entry to a
 * callback. Folders wait on a stack as paths relative to the root, which itself is the empty path.
 * entryType picks out the folders first; examinedByWalk then filters the rest by path and, for
 * links, by target.
 */
#include "launcher/server_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/unique_fd.h"

namespace tarnwick {

bool ignoredInServerTree(std::string_view rel) {
    // tmp/ and log/ count only at the top of the tree: "tmp/a.rb" is ignored, "app/tmp/a.rb" is
    // not.
    return rel.starts_with(".") || rel.find("/.") != std::string_view::npos ||
           rel.starts_with("tmp/") || rel.starts_with("log/") || !rel.ends_with(".rb");
}

platform::EntryType entryType(int folderFd, const platform::FolderEntry& entry) {
    using platform::EntryType;
    if (entry.type != EntryType::unknown) return entry.type;
    struct stat info {};
    if (::fstatat(folderFd, entry.name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::unknown;
    if (S_ISDIR(info.st_mode)) return EntryType::folder;
    if (S_ISLNK(info.st_mode)) return EntryType::link;
    return S_ISREG(info.st_mode) ? EntryType::regular : EntryType::other;
}

bool examinedByWalk(int folderFd, const char* name, platform::EntryType type, std::string_view rel) {
    using platform::EntryType;
    if (type == EntryType::unknown || type == EntryType::folder || ignoredInServerTree(rel)) return false;
    if (type != EntryType::link) return true;
    struct stat target {};
    // Flags of 0 follow the link, so a dangling one fails here and one to a folder is refused.
    return ::fstatat(folderFd, name, &target, 0) == 0 && !S_ISDIR(target.st_mode);
}

void forEachServerRubyFile(const std::string& root,
                           const std::function<bool(const std::string& rel)>& visit) {
    const platform::SystemCalls& system = platform::systemCalls();
    const platform::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) return;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        const auto reader = system.readFolder(rootFd.get(), folder.empty() ? "." : folder.c_str());
        if (!reader) continue;
        for (auto batch = reader->next(); !batch.empty(); batch = reader->next()) {
            for (const auto& entry : batch) {
                std::string rel = folder.empty() ? std::string(entry.name) : folder + "/" + entry.name;
                // The entry's name is relative to the folder being read, so lookups need the
                // reader's descriptor, not rootFd.
                const auto type = entryType(reader->fd(), entry);
                if (type == platform::EntryType::folder) {
                    // Folders are queued without the ignore rules; files below a hidden one are
                    // still dropped, since their own paths hold its dot.
                    pending.push_back(std::move(rel));
                } else if (examinedByWalk(reader->fd(), entry.name, type, rel) && !visit(rel)) {
                    return;
                }
            }
        }
    }
}

}  // namespace tarnwick
