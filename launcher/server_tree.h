#pragma once
// Which Ruby files of the packaged server tree the bundle check examines. The build step
// that writes the manifest walks the tree with the same rules, so every file the check can
// call unexpected is listed.

#include <functional>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace tarnwick {

// True when the walk ignores the entry at `rel` (relative to the server tree, "/"
// separated): hidden, under the tree's own tmp/ or log/, or not a Ruby source name.
bool ignoredInServerTree(std::string_view rel);

// The type of an entry of the folder open as `folderFd`, as its listing says or, where the
// listing does not say, as the entry itself does (links not followed); `unknown` when it is
// gone by now. Every real folder is walked into, whatever its name; linked folders are not.
platform::EntryType entryType(int folderFd, const platform::FolderEntry& entry);

// Whether the walk examines the entry `name` of the folder open as `folderFd`, at `rel`
// relative to the tree, whose type (from entryType) is not a folder: not ignored, and
// something that exists and is no directory once links are followed.
bool examinedByWalk(int folderFd, const char* name, platform::EntryType type, std::string_view rel);

// Calls `visit` with the relative path of every entry below `root` the walk examines.
// `visit` returns false to stop. An unreadable folder is passed over. A missing root visits
// nothing. Folders are opened relative to the root and none stays open while its children
// are walked, so however deep the tree, the walk cannot run out of descriptors.
void forEachServerRubyFile(const std::string& root,
                           const std::function<bool(const std::string& rel)>& visit);

}  // namespace tarnwick
