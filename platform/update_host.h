#pragma once
// The few things the updater's swap needs from the operating system that plain POSIX does
// not say: an atomic exchange of two folders, and whether a program is running.

#include <optional>
#include <string>

namespace tarnwick::platform {

// Exchanges the folders at `a` and `b` (on the same file system) in one step where the
// file system can, otherwise with two renames. Nothing on success, else the reason; on
// failure both are where they were.
std::optional<std::string> exchangeFolders(const std::string& a, const std::string& b);

// Whether some process of this user runs the executable at `path` (symbolic links
// resolved on both sides). `except` is left out of the count.
bool executableRunning(const std::string& path, int except);

// Whether process `pid` still runs: until every thread of it has ended, and with them its
// open files. A zombie whose threads are all gone does not run: it only waits for a parent
// that may never collect it.
bool processRunning(int pid);

}  // namespace tarnwick::platform
