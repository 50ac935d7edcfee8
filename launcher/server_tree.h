#pragma once
// Which Ruby files of the packaged server tree the bundle check examines. The build step
// that writes the manifest walks the tree with the same code, so every file the check can
// call unexpected is listed.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// True when the walk ignores the entry at `rel` (relative to the server tree, "/"
// separated): hidden, under the tree's own tmp/ or log/, or not a Ruby source name.
bool ignoredInServerTree(std::string_view rel);

// One folder of the walk: `folder` is relative to the tree's root, open as `rootFd` ("" for
// the root itself). Appends the folder's real subfolders (relative to the root) to
// `subfolders`, which the walk goes into whatever their names, and calls `visit` for each
// other entry that is not ignored and that exists and is no directory once links are
// followed. Returns false when `visit` asked to stop. An unreadable folder lists nothing.
//
// `everyEntry`, when given, is called first for each entry that is not a real folder,
// ignored or not, with the listed folder's descriptor, the entry's name in it, and whether
// the listing calls it a regular file; it too returns false to stop.
using FolderEntryHook =
    std::function<bool(int folderFd, const char* name, const std::string& rel, bool regular)>;
bool listServerFolder(int rootFd, const std::string& folder, std::vector<std::string>& subfolders,
                      const std::function<bool(const std::string& rel)>& visit,
                      const FolderEntryHook& everyEntry = nullptr);

// Calls `visit` with the relative path of every entry below `root` that is not ignored and
// that exists and is no directory once links are followed. `visit` returns false to stop.
// Directory links are not descended into; an unreadable folder is passed over. A missing
// root visits nothing.
void forEachServerRubyFile(const std::string& root,
                           const std::function<bool(const std::string& rel)>& visit);

}  // namespace tarnwick
