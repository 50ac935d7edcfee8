#pragma once
// The files and folders that hold the user's data and the server's output. They are made
// private whatever the umask says (folders 0700, files 0600), and none of them is reached
// through a symbolic link: on a shared computer anyone who can plant a link or a pipe where
// we write could otherwise make us overwrite, expose or hang on a file of their choosing.
//
// Plain POSIX, so every platform's build uses the same code.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

inline constexpr mode_t privateFolderMode = 0700;
inline constexpr mode_t privateFileMode = 0600;

// What to do with a folder that is there already and belongs to the user.
enum class ExistingFolder {
    MakePrivate,    // brought to 0700
    DropOthersWrite,  // only group's and others' write permission is taken away
};

// What `makePrivateFolder` found and did.
struct FolderState {
    bool ready = false;         // a folder is there now, found or made
    bool created = false;       // it was made just now (with 0700)
    bool ownedByUser = false;   // it belongs to the user running this program
    bool othersCouldWrite = false;  // group or others could write to it (before any change)
    bool changed = false;       // its permissions were changed
    bool isLink = false;        // the path names a link (to a folder), which is left alone
};

// Makes `path` and any missing parents with exactly 0700. An existing final folder that
// belongs to the user is treated as `existing` says, through a descriptor opened without
// following a link; parents that exist already are left as they are.
FolderState makePrivateFolder(const std::string& path, ExistingFolder existing);

// Brings an existing regular file of the user's to 0600, without following a link.
// Nothing happens to anything else.
void makeFilePrivate(const std::string& path);

// Removes whatever is at `path` (a link itself, not its target) and creates an empty
// regular file there with 0600. False when that could not be done.
bool createFreshFile(const std::string& path);

// Opens `path` for appending, creating it with 0600: only a regular file is taken. A link,
// a pipe, a socket or an empty folder found there is removed and the file made afresh.
// A regular file of the user's is brought to 0600. The descriptor (close-on-exec,
// blocking) or -1.
int openPrivateAppend(const std::string& path);

// Writes `bytes` to a temporary file beside `path` with `mode`, then renames it over
// `path`, so a reader sees the old content or the new, and a link at `path` is replaced
// rather than followed. False when nothing was written.
bool replaceFile(const std::string& path, std::string_view bytes, mode_t mode = privateFileMode);

// A regular file's content, read without following a link and without blocking on a pipe
// planted there. Nothing when it is not a regular file, cannot be read, or holds more than
// `limit` bytes.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t limit);

// The end of a regular file (same rules): what follows byte `from` (all of it when the file
// is shorter than that), its last `limit` bytes at most. When that is cut, what is returned
// starts after the first line feed of the window, so it never begins in the middle of a
// line (or of a character).
std::optional<std::string> readRegularFileTail(const std::string& path, std::size_t limit,
                                               std::uintmax_t from = 0);

// Whether something (a file, a link, anything) is at `path`, and when it was last
// modified, to the second; links are not followed.
std::optional<struct timespec> modificationTimeOf(const std::string& path);

}  // namespace tarnwick
