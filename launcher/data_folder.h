#pragma once
// Whose the data folder is. The server keeps its token there, the shell its run mark and
// crash records, and the tool its database: a folder another account made, or one beneath a
// folder another account may change, hands all of that to them. Such a folder is refused
// before anything is written there or started, in every mode.
//
// Plain POSIX, so every platform's build uses the same code.

#include <sys/types.h>

#include <optional>
#include <string>

namespace tarnwick {

// Why a data folder may not be used: the folder on its way to "/" that is not the user's
// (or root's), or that others may change, and the account it belongs to.
struct ForeignFolder {
    std::string path;   // the folder as named: the data folder, or the ancestor at fault
    uid_t owner = 0;
};

// Checks every folder from `dataFolder` up to "/", on the folders themselves (opened, links
// resolved by the kernel, then walked up through ".."), as the user `self`: each must belong
// to `self` or to root, and a parent that others may write to must be sticky (as /tmp is).
// Others means anyone but the owner: a group other than `selfGroup` with write permission, or
// every user. The data folder itself may be writable by others if it is `self`'s: that is
// mended at launch. A data folder not made yet is judged by the nearest folder that exists.
std::optional<ForeignFolder> foreignDataFolder(const std::string& dataFolder, uid_t self, gid_t selfGroup);

// For this process's user and `record().home`, read once for each data folder.
const std::optional<ForeignFolder>& dataFolderRefusal();

// The variable the web engine's sandbox follows: it binds the whole cache folder into the
// page process, read-write.
inline constexpr const char* cacheVariable = "XDG_CACHE_HOME";

// Points the cache folder at one of Tarnwick's own (beneath the data folder, 0700; a fresh
// private temporary folder when the data folder is refused or nothing can be written in it),
// so the page process sees none
// of the user's caches. Before GLib first reads it, and in desktop mode only: programs
// started for the user get the user's own value back from the environment record.
void useOwnCacheFolder();

// The sentence the not-started page and the log add: "Tarnwick won't use <path>: it belongs
// to <account>. Set TARNWICK_HOME to a folder of your own."
std::string refusalSentence(const ForeignFolder& folder);

}  // namespace tarnwick
