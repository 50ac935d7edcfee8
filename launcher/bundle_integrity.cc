#include "launcher/bundle_integrity.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "launcher/environment.h"
#include "launcher/server_tree.h"
#include "launcher/sha256.h"
#include "platform/unique_fd.h"

namespace tarnwick {

namespace {

// The check is shared by a few threads. Almost all of its time goes to system calls
// (opening, reading and listing some three thousand files and folders) and to hashing,
// which one thread does strictly one after another; a handful of threads, each taking the
// next folder of the walk or else the next few listed files, bring a full check well below
// the time one pass of the system's checksum tool takes.
constexpr unsigned maxThreads = 4;
constexpr std::size_t filesPerThread = 256;
// Listed files are handed out in runs of neighbours in path order, which mostly share a
// folder, so each thread opens a folder once for several of its files.
constexpr std::size_t filesPerTake = 16;

// Each thread keeps a buffer of up to this size for its next file. A larger file gets a
// buffer of its own, freed after hashing, and only one such file is in memory at a time,
// so peak memory stays near the largest file plus a few of these.
constexpr std::size_t keptBufferLimit = std::size_t{1} << 20;

// The processors this process may run on: a check pinned to two of sixteen gains nothing
// from a third thread and loses to the switching.
unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

struct SharedCheck {
    const Manifest* manifest = nullptr;
    std::vector<std::pair<std::string_view, std::string_view>> entries;  // sorted by path
    int resourcesFd = -1;
    int serverTreeFd = -1;
    // Position in `entries` of each listed file of the server tree, and whether the walk,
    // which opens its folders anyway, has checked it already.
    std::unordered_map<std::string_view, std::size_t> serverTreeEntries;
    std::unique_ptr<std::atomic<bool>[]> checkedByWalk;
    std::atomic<std::size_t> nextEntry{0};
    std::atomic<bool> listedFailed{false};
    std::mutex largeFile;

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<std::string> folders;  // of the server tree, not yet listed
    unsigned listing = 0;              // folders being listed right now
    bool walkStopped = false;
    std::optional<std::string> listedFailure;
    std::optional<std::string> unexpected;

    void failListed(std::string reason) {
        {
            std::lock_guard lock(mutex);
            if (!listedFailure) listedFailure = std::move(reason);
            listedFailed = true;
        }
        changed.notify_all();
    }
};

// Opens listed files relative to the folder that holds them, keeping the last folder open:
// the kernel then walks a folder's path once for all of its files instead of once per file.
// Opening the folder path as given and then the last component within it resolves exactly
// as opening the whole path does: links on the way, to folders or files, are followed, and
// ".." goes up from where a link led, not from the link's own place.
class FolderOpener {
public:
    explicit FolderOpener(int baseFd) : baseFd_(baseFd) {}
    ~FolderOpener() { closeFolder(); }
    FolderOpener(const FolderOpener&) = delete;
    FolderOpener& operator=(const FolderOpener&) = delete;

    // A descriptor of `rel` below the base folder, or -1.
    int open(std::string_view rel) {
        if (baseFd_ < 0) return -1;
        // The base folder + "/" + rel, as a plain open reads it: leading slashes only
        // repeat the separator and never make the path absolute.
        while (rel.starts_with('/')) rel.remove_prefix(1);
        const auto slash = rel.rfind('/');
        int folderFd = baseFd_;
        std::string_view name = rel;
        if (slash != std::string_view::npos) {
            name = rel.substr(slash + 1);
            folderFd = folder(rel.substr(0, slash));
            if (folderFd < 0) return -1;
        }
        // A path ending in "/" names a folder, never a listed file.
        if (name.empty()) return -1;
        name_.assign(name);
        return ::openat(folderFd, name_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    }

private:
    int folder(std::string_view path) {
        if (haveFolder_ && path == folderPath_) return folderFd_;
        closeFolder();
        folderPath_.assign(path);
        haveFolder_ = true;
        // A folder that cannot be opened stays remembered as such, so its other files fail
        // at once as a plain open would.
        folderFd_ = ::openat(baseFd_, folderPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        return folderFd_;
    }

    void closeFolder() {
        if (folderFd_ >= 0) ::close(folderFd_);
        folderFd_ = -1;
        haveFolder_ = false;
    }

    int baseFd_;
    bool haveFolder_ = false;
    std::string folderPath_;
    int folderFd_ = -1;
    std::string name_;
};

// Reads one regular file whole at a time, with read(2) rather than a mapping: a file cut
// short while mapped would end the process with SIGBUS instead of failing the check.
class FileReader {
public:
    FileReader(int folderFd, std::mutex& largeFile) : opener_(folderFd), largeFile_(largeFile) {}

    // The whole content of the regular file at `rel` below the folder, valid until done().
    // Anything else there (a folder, a device, a pipe) is as good as missing; opening
    // without blocking keeps a pipe planted there from hanging the check.
    std::optional<std::string_view> read(std::string_view rel) { return readOpened(opener_.open(rel), false); }

    // The same for the file `name` in the open folder `folderFd`. `listedRegular`: the
    // folder's listing says it is a regular file, which spares asking for its size: a
    // short read ends it.
    std::optional<std::string_view> read(int folderFd, const char* name, bool listedRegular) {
        const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (listedRegular ? O_NOFOLLOW : 0);
        return readOpened(::openat(folderFd, name, flags), listedRegular);
    }

    // The bytes of the last file are no longer needed.
    void done() {
        if (capacity_ > keptBufferLimit) {
            buffer_.reset();
            capacity_ = 0;
        }
        if (largeLock_.owns_lock()) largeLock_.unlock();
    }

private:
    std::optional<std::string_view> readOpened(int fd, bool listedRegular) {
        if (fd < 0) return std::nullopt;
        const platform::UniqueFd closer(fd);

        std::size_t used = 0;
        if (listedRegular) {
            // Most files fit the kept buffer and are read with one call.
            reserve(keptBufferLimit, 0);
            ssize_t n;
            do {
                n = ::read(fd, buffer_.get(), keptBufferLimit);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return std::nullopt;
            used = static_cast<std::size_t>(n);
            if (used > 0 && used < keptBufferLimit) return std::string_view(buffer_.get(), used);
            // Nothing read (an empty file, or something else by now), or a large file: the
            // file's own account decides.
        }

        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
        if (listedRegular && used == 0) return std::string_view(buffer_.get(), 0);

        // One byte more than the file's size, so a file that grew meanwhile is still read
        // to its end.
        const auto size = static_cast<std::size_t>(info.st_size) + 1;
        std::size_t wanted = size > used ? size - used : used;
        if (used + wanted > keptBufferLimit) largeLock_ = std::unique_lock(largeFile_);
        for (;;) {
            reserve(used + wanted, used);
            const ssize_t n = ::read(fd, buffer_.get() + used, wanted);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            used += static_cast<std::size_t>(n);
            // A regular file gives less than asked for only at its end.
            if (static_cast<std::size_t>(n) < wanted) break;
            wanted = used;
        }
        return std::string_view(buffer_.get(), used);
    }

    // Room for `size` bytes, keeping the first `keep`.
    void reserve(std::size_t size, std::size_t keep) {
        if (size <= capacity_) return;
        // Left uninitialised: the bytes are read over at once, and a large file's buffer
        // would otherwise be zeroed for nothing.
        std::unique_ptr<char[]> larger(new char[size]);
        if (keep > 0) std::memcpy(larger.get(), buffer_.get(), keep);
        buffer_ = std::move(larger);
        capacity_ = size;
    }

    FolderOpener opener_;
    std::mutex& largeFile_;
    std::unique_lock<std::mutex> largeLock_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
};

// One thread's share: folders of the walk, with the listed files in them, until the walk is
// over; then the listed files the walk did not meet; until both are done or a listed file
// has failed.
void shareCheck(SharedCheck& check) {
    Sha256 hasher;
    FileReader reader(check.resourcesFd, check.largeFile);
    std::vector<std::string> subfolders;
    const auto visit = [&](const std::string& name) {
        if (check.listedFailed.load(std::memory_order_relaxed)) return false;
        std::string key = "app/rails/" + name;
        if (check.manifest->contains(key)) return true;
        std::lock_guard lock(check.mutex);
        if (!check.unexpected) check.unexpected = "unexpected file: " + key;
        return false;
    };
    // A listed file met in a folder of the walk is read from there, with no path to resolve.
    // Listed files the walk never meets (behind a linked folder, named with "." or ".."
    // components, outside the server tree) are read by path afterwards.
    std::string key;
    const auto checkListed = [&](int folderFd, const char* name, const std::string& rel, bool regular) {
        if (check.listedFailed.load(std::memory_order_relaxed)) return false;
        key.assign("app/rails/");
        key += rel;
        const auto found = check.serverTreeEntries.find(key);
        if (found == check.serverTreeEntries.end()) return true;
        check.checkedByWalk[found->second].store(true, std::memory_order_relaxed);
        const std::string_view expected = check.entries[found->second].second;
        const auto bytes = reader.read(folderFd, name, regular);
        const bool missing = !bytes;
        const bool modified = bytes && hasher.hexDigest(*bytes) != expected;
        reader.done();
        if (missing) check.failListed("missing file: " + key);
        if (modified) check.failListed("modified file: " + key);
        return !missing && !modified;
    };

    // First the walk, which also checks the listed files it meets.
    while (!check.listedFailed.load(std::memory_order_relaxed)) {
        std::optional<std::string> folder;
        bool walkOver = false;
        {
            std::lock_guard lock(check.mutex);
            if (!check.folders.empty()) {
                folder = std::move(check.folders.back());
                check.folders.pop_back();
                ++check.listing;
            }
            walkOver = !folder && check.listing == 0;
        }
        if (walkOver) break;
        if (!folder) {
            // Another thread's listing may still bring folders.
            std::unique_lock lock(check.mutex);
            check.changed.wait(lock, [&] {
                return check.listedFailed.load() || !check.folders.empty() || check.listing == 0;
            });
            continue;
        }
        subfolders.clear();
        const bool keepGoing = listServerFolder(check.serverTreeFd, *folder, subfolders, visit, checkListed);
        {
            std::lock_guard lock(check.mutex);
            --check.listing;
            if (!keepGoing) {
                check.walkStopped = true;
                check.folders.clear();
            }
            if (!check.walkStopped) {
                for (auto& f : subfolders) check.folders.push_back(std::move(f));
            }
        }
        check.changed.notify_all();
    }

    // Then, by path, the listed files the walk did not check.
    while (!check.listedFailed.load(std::memory_order_relaxed)) {
        const std::size_t first = check.nextEntry.fetch_add(filesPerTake, std::memory_order_relaxed);
        if (first >= check.entries.size()) return;
        const std::size_t end = std::min(first + filesPerTake, check.entries.size());
        for (std::size_t i = first; i < end; ++i) {
            if (check.listedFailed.load(std::memory_order_relaxed)) return;
            if (check.checkedByWalk[i].load(std::memory_order_relaxed)) continue;
            const auto [key, expected] = check.entries[i];
            const auto bytes = reader.read(key);
            const bool missing = !bytes;
            const bool modified = bytes && hasher.hexDigest(*bytes) != expected;
            reader.done();
            if (missing) check.failListed("missing file: " + std::string(key));
            if (modified) check.failListed("modified file: " + std::string(key));
        }
    }
}

}  // namespace

const Manifest& bundledManifest() {
    static const Manifest manifest = [] {
        const ManifestTable table = bundledManifestTable();
        const std::size_t rows = table.offsets.empty() ? 0 : table.offsets.size() - 1;
        // Checked before any row is read, so a mismatch can only stop the program, never
        // let it go on with a shorter list of files.
        bool whole = table.digests.size() == rows * 64 && (rows == 0 || table.offsets[0] == 0);
        for (std::size_t i = 0; whole && i < rows; ++i) {
            whole = table.offsets[i] <= table.offsets[i + 1] && table.offsets[i + 1] <= table.keys.size();
        }
        if (!whole) {
            std::fputs("Tarnwick: the built-in manifest is damaged\n", stderr);
            std::abort();
        }
        Manifest m;
        m.reserve(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            m.emplace(table.keys.substr(table.offsets[i], table.offsets[i + 1] - table.offsets[i]),
                      table.digests.substr(i * 64, 64));
        }
        return m;
    }();
    return manifest;
}

std::optional<std::string> verifyBundleIntegrity() {
    return verifyBundleIntegrity(record().resources, bundledManifest());
}

std::optional<std::string> verifyBundleIntegrity(const std::string& resources,
                                                 const Manifest& manifest) {
    if (manifest.empty()) return std::nullopt;

    SharedCheck check;
    check.manifest = &manifest;
    check.entries.assign(manifest.begin(), manifest.end());
    std::sort(check.entries.begin(), check.entries.end());
    check.checkedByWalk = std::make_unique<std::atomic<bool>[]>(check.entries.size());
    check.serverTreeEntries.reserve(check.entries.size());
    for (std::size_t i = 0; i < check.entries.size(); ++i) {
        if (check.entries[i].first.starts_with("app/rails/")) check.serverTreeEntries.emplace(check.entries[i].first, i);
    }
    check.resourcesFd = ::open(resources.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check.serverTreeFd = ::open((resources + "/app/rails").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const platform::UniqueFd closeResources(check.resourcesFd), closeServerTree(check.serverTreeFd);
    // No server tree: nothing to walk, which passes.
    if (check.serverTreeFd >= 0) check.folders.push_back("");

    // A thread for every few hundred files, up to the limit: a small manifest is not worth
    // starting threads for.
    const std::size_t forTheWork = check.entries.size() / filesPerThread + 1;
    const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(
        {maxThreads, 2 * usableProcessors(), forTheWork}));
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < wanted; ++i) {
        try {
            helpers.emplace_back(shareCheck, std::ref(check));
        } catch (const std::system_error&) {
            break;  // fewer threads only make the check slower
        }
    }
    shareCheck(check);
    for (auto& t : helpers) t.join();

    // A finding of the walk counts only if every listed file passed: the outcome is the one
    // a check of the listed files first, then the walk, gives.
    if (check.listedFailure) return check.listedFailure;
    return check.unexpected;
}

}  // namespace tarnwick
