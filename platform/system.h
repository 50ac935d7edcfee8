#pragma once
// The few operating-system calls the core needs where POSIX leaves a gap or a system offers
// a faster way: how many processors this process may use, listing a folder, opening a folder
// only to open files in it, starting a program in a session of its own, and giving a thread
// its own table of descriptors. Each system's backend supplies one set (Linux's in
// platform/gtk/system_linux.cc); the portable set, written to POSIX alone, serves any other
// system and is tested against Linux's on the same trees.

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::platform {

// What a folder's listing says an entry is. `unknown` where the file system does not say,
// so the caller asks the entry itself (fstatat without following links).
enum class EntryType : unsigned char { unknown, regular, folder, link, other };

struct FolderEntry {
    const char* name;  // NUL-terminated, never "." or ".."
    EntryType type;
};

// One folder, listed a batch at a time.
class FolderReader {
public:
    virtual ~FolderReader() = default;
    // The open folder, for opening or asking about its entries by name.
    virtual int fd() const = 0;
    // The next entries, valid until the next call. Empty at the end, and when the folder
    // cannot be read further: what was listed before stands.
    virtual std::span<const FolderEntry> next() = 0;
};

// A program to start with standard input from /dev/null, standard output and error on
// `outputFd` (or /dev/null when it is -1), every signal at its default and none blocked.
struct SpawnRequest {
    std::string executable;                 // an absolute path; no search of PATH
    std::vector<std::string> arguments;     // without argument 0, which is the executable
    int outputFd = -1;
    // In a session of its own, so it outlives the terminal and the session of its parent.
    bool newSession = false;
};

struct SystemCalls {
    // The processors this process may run on right now, at least 1.
    unsigned (*usableProcessors)();
    // `path` below the open folder `atFd` listed, a link in its last component never
    // followed; null (errno set) when it is no folder or cannot be read.
    std::unique_ptr<FolderReader> (*readFolder)(int atFd, const char* path);
    // `path` below `atFd` opened as a folder to open files in (openat), closed on exec; -1
    // (errno set) when that fails. Linux opens a folder that may be searched but not read
    // (mode 0111); elsewhere such a folder fails here, and the caller opens its files by
    // their whole path instead, which needs only the right to search.
    int (*openLookupFolder)(int atFd, const char* path);
    // The child's process id, or -1 with errno set when it could not be started (the
    // program missing or not executable among others).
    pid_t (*spawn)(const SpawnRequest& request);
    // Gives the calling thread a table of descriptors of its own, a copy of the process's,
    // so that its opens and closes never wait for other threads'. Descriptors it opens
    // afterwards mean nothing to other threads. A system without the call does nothing.
    void (*privateDescriptorTable)();
};

// The set this build uses.
const SystemCalls& systemCalls();

// The set written to POSIX alone.
const SystemCalls& portableSystemCalls();

}  // namespace tarnwick::platform
