#include "launcher/bundle_integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "launcher/environment.h"
#include "launcher/server_tree.h"
#include "launcher/sha256.h"

namespace tarnwick {

namespace {

// The check is shared by a few threads. Almost all of its time goes to system calls
// (opening, reading and listing some three thousand files and folders) and to hashing,
// which one thread does strictly one after another; a handful of threads, each taking the
// next folder of the walk or else the next listed file, bring a full check well below the
// time one pass of the system's checksum tool takes.
constexpr unsigned maxThreads = 4;
constexpr std::size_t filesPerThread = 256;

// Each thread keeps a buffer of up to this size for its next file. A larger file gets a
// buffer of its own, freed after hashing, and only one such file is in memory at a time,
// so peak memory stays near the largest file plus a few of these.
constexpr std::size_t keptBufferLimit = std::size_t{1} << 20;

struct SharedCheck {
    const Manifest* manifest = nullptr;
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    int resourcesFd = -1;
    int serverTreeFd = -1;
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

// Reads one regular file whole at a time.
class FileReader {
public:
    FileReader(int folderFd, std::mutex& largeFile) : folderFd_(folderFd), largeFile_(largeFile) {}

    // The whole content of the regular file at `rel` below the folder, valid until done().
    // Anything else there (a folder, a device, a pipe) is as good as missing; opening
    // without blocking keeps a pipe planted there from hanging the check.
    std::optional<std::string_view> read(const std::string& rel) {
        if (folderFd_ < 0) return std::nullopt;
        const int fd = ::openat(folderFd_, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return std::nullopt;
        struct FdCloser {
            int fd;
            ~FdCloser() { ::close(fd); }
        } closer{fd};

        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

        // One byte more than the file's size, so a file that grew meanwhile is still read
        // to its end.
        std::size_t wanted = static_cast<std::size_t>(info.st_size) + 1;
        if (wanted > keptBufferLimit) largeLock_ = std::unique_lock(largeFile_);
        std::size_t used = 0;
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

    // The bytes of the last file are no longer needed.
    void done() {
        if (capacity_ > keptBufferLimit) {
            buffer_.reset();
            capacity_ = 0;
        }
        if (largeLock_.owns_lock()) largeLock_.unlock();
    }

private:
    // Room for `size` bytes, keeping the first `keep`.
    void reserve(std::size_t size, std::size_t keep) {
        if (size <= capacity_) return;
        auto larger = std::make_unique_for_overwrite<char[]>(size);
        if (keep > 0) std::memcpy(larger.get(), buffer_.get(), keep);
        buffer_ = std::move(larger);
        capacity_ = size;
    }

    int folderFd_;
    std::mutex& largeFile_;
    std::unique_lock<std::mutex> largeLock_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
};

// One thread's share: folders of the walk while there are any, since they make work for
// the others, else listed files, until both are done or a listed file has failed.
void shareCheck(SharedCheck& check) {
    Sha256 hasher;
    FileReader reader(check.resourcesFd, check.largeFile);
    std::string rel;
    std::vector<std::string> subfolders;
    const auto visit = [&](const std::string& name) {
        if (check.listedFailed.load(std::memory_order_relaxed)) return false;
        std::string key = "app/rails/" + name;
        if (check.manifest->contains(key)) return true;
        std::lock_guard lock(check.mutex);
        if (!check.unexpected) check.unexpected = "unexpected file: " + key;
        return false;
    };

    while (!check.listedFailed.load(std::memory_order_relaxed)) {
        std::optional<std::string> folder;
        {
            std::lock_guard lock(check.mutex);
            if (!check.folders.empty()) {
                folder = std::move(check.folders.back());
                check.folders.pop_back();
                ++check.listing;
            }
        }
        if (folder) {
            subfolders.clear();
            const bool keepGoing = listServerFolder(check.serverTreeFd, *folder, subfolders, visit);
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
            continue;
        }

        const std::size_t i = check.nextEntry.fetch_add(1, std::memory_order_relaxed);
        if (i < check.entries.size()) {
            const auto [key, expected] = check.entries[i];
            rel.assign(key);
            const auto bytes = reader.read(rel);
            const bool missing = !bytes;
            const bool modified = bytes && hasher.hexDigest(*bytes) != expected;
            reader.done();
            if (missing) check.failListed("missing file: " + rel);
            if (modified) check.failListed("modified file: " + rel);
            continue;
        }

        // Nothing left to hash: wait until another thread's listing brings folders, or the
        // walk is over.
        std::unique_lock lock(check.mutex);
        check.changed.wait(lock, [&] {
            return check.listedFailed.load() || !check.folders.empty() || check.listing == 0;
        });
        if (check.folders.empty() && check.listing == 0) return;
    }
}

}  // namespace

const Manifest& bundledManifest() {
    static const Manifest manifest = [] {
        const auto table = bundledManifestTable();
        Manifest m;
        m.reserve(table.size());
        for (const auto& entry : table) m.emplace(entry.key, entry.digest);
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
    check.resourcesFd = ::open(resources.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check.serverTreeFd = ::open((resources + "/app/rails").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct FdCloser {
        int fd;
        ~FdCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closeResources{check.resourcesFd}, closeServerTree{check.serverTreeFd};
    // No server tree: nothing to walk, which passes.
    if (check.serverTreeFd >= 0) check.folders.push_back("");

    // A thread for every few hundred files, up to the limit: a small manifest is not worth
    // starting threads for.
    const std::size_t forTheWork = check.entries.size() / filesPerThread + 1;
    const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(
        {maxThreads, std::max(1u, std::thread::hardware_concurrency()), forTheWork}));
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
