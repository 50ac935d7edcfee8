#include "launcher/bundle_integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "launcher/environment.h"
#include "launcher/server_tree.h"
#include "launcher/sha256.h"
#include "platform/system.h"
#include "platform/unique_fd.h"

namespace tarnwick {

std::optional<Manifest> Manifest::of(const ManifestTable& table) {
    const std::size_t rows = table.offsets.empty() ? 0 : table.offsets.size() - 1;
    if (table.digests.size() != rows * 64 || (rows > 0 && table.offsets[0] != 0)) return std::nullopt;
    for (std::size_t i = 0; i < rows; ++i) {
        if (table.offsets[i] > table.offsets[i + 1] || table.offsets[i + 1] > table.keys.size()) return std::nullopt;
    }
    const Manifest manifest(table);
    for (std::size_t i = 1; i < rows; ++i) {
        if (!(manifest.key(i - 1) < manifest.key(i))) return std::nullopt;
    }
    return manifest;
}

std::pair<std::size_t, std::size_t> Manifest::withPrefix(std::string_view prefix,
                                                         std::pair<std::size_t, std::size_t> within) const {
    auto [lo, hi] = within;
    // The first key not below the prefix...
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (key(mid) < prefix) lo = mid + 1; else hi = mid;
    }
    const std::size_t first = lo;
    // ...and the first after it that does not begin with it.
    hi = within.second;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (key(mid).starts_with(prefix)) lo = mid + 1; else hi = mid;
    }
    return {first, lo};
}

std::optional<std::size_t> Manifest::find(std::pair<std::size_t, std::size_t> rows, std::size_t skip,
                                          std::string_view rest) const {
    auto [lo, hi] = rows;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const int order = key(mid).substr(skip).compare(rest);
        if (order == 0) return mid;
        if (order < 0) lo = mid + 1; else hi = mid;
    }
    return std::nullopt;
}

const Manifest& bundledManifest() {
    static const Manifest manifest = [] {
        // Checked before any row is read, so a bad table can only stop the program, never
        // let it go on with a shorter list of files.
        auto checked = Manifest::of(bundledManifestTable());
        if (!checked) {
            std::fputs("Tarnwick: the built-in manifest is damaged\n", stderr);
            std::abort();
        }
        return *checked;
    }();
    return manifest;
}

ManifestRows::ManifestRows(const std::map<std::string, std::string>& rows) {
    for (const auto& [key, digest] : rows) {
        keys_ += key;
        digests_ += digest;
        offsets_.push_back(static_cast<std::uint32_t>(keys_.size()));
    }
}

Manifest ManifestRows::manifest() const {
    auto m = Manifest::of({keys_, digests_, offsets_});
    if (!m) std::abort();
    return *m;
}

namespace {

constexpr std::string_view serverTree = "app/rails/";

// A thread for every so many listed files, up to the processors this process may use: each
// file costs some tens of microseconds of opening, reading and hashing, against about as
// much to start a thread.
constexpr std::size_t filesPerThread = 48;
// Files taken at a time from the rows outside the walk, and handed to an idle thread from a
// folder being listed. Rows are in path order, so a take mostly shares a folder, which each
// thread opens once for several of its files.
constexpr std::size_t filesPerTake = 16;

// Each thread keeps a buffer of up to this size for its next file. A larger file gets a
// buffer of its own, freed after hashing, and only one such file is in memory at a time,
// so peak memory stays near the largest file plus a few of these.
constexpr std::size_t keptBufferLimit = std::size_t{1} << 20;

// One piece of the walk: a folder of the server tree to list, or listed files (by row)
// that a listing thread handed on. Only paths and rows, never descriptors: a thread may
// have a table of descriptors of its own.
struct Work {
    std::string folder;  // relative to the server tree, "" for its root
    std::vector<std::uint32_t> rows;
    // For a folder: the rows of the folder that holds it, among which its own rows are
    // searched. The rows lie far apart in memory, and a search of all of them for every
    // folder would cost more than the folder's listing.
    std::pair<std::size_t, std::size_t> within{};
};

struct SharedCheck {
    Manifest manifest;
    const platform::SystemCalls* system = nullptr;
    int resourcesFd = -1;
    int serverTreeFd = -1;
    // The rows of the server tree; the walk reads those it meets in the folders it lists.
    std::size_t treeFirst = 0, treeLast = 0;
    // Written by the thread that read the row, read only once the walk is over.
    std::unique_ptr<bool[]> readByWalk;
    // The rows outside the server tree, in order, then the rows of the tree the walk did not
    // read (behind a linked folder, named with "." components, a folder where a file should
    // be), by path.
    std::atomic<std::size_t> nextOutside{0};
    std::atomic<std::size_t> nextLeftover{0};
    std::atomic<bool> failed{false};
    std::mutex largeFile;

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<Work> work;
    unsigned threads = 1;
    unsigned busy = 0;  // threads holding pieces of work right now
    unsigned idle = 0;  // threads waiting for one
    bool walkStopped = false;
    std::optional<std::string> listedFailure;
    std::optional<std::string> unexpected;

    std::size_t outsideRows() const { return manifest.size() - (treeLast - treeFirst); }
    std::size_t outsideRow(std::size_t i) const { return i < treeFirst ? i : i - treeFirst + treeLast; }

    void failListed(std::string reason) {
        {
            std::lock_guard lock(mutex);
            if (!listedFailure) listedFailure = std::move(reason);
            failed = true;
        }
        changed.notify_all();
    }

    void foundUnexpected(std::string reason) {
        std::lock_guard lock(mutex);
        if (!unexpected) unexpected = std::move(reason);
        walkStopped = true;
        std::erase_if(work, [](const Work& w) { return w.rows.empty(); });
    }
};

// Opens listed files by path relative to the folder that holds them, keeping the last
// folder open: the kernel then walks a folder's path once for all of its files instead of
// once per file. Opening the folder path as given and then the last component within it
// resolves exactly as opening the whole path does: links on the way, to folders or files,
// are followed, and ".." goes up from where a link led, not from the link's own place.
class FolderOpener {
public:
    FolderOpener(int baseFd, const platform::SystemCalls& system) : baseFd_(baseFd), system_(system) {}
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
        // A path ending in "/" names a folder, never a listed file.
        if (rel.empty() || slash == rel.size() - 1) return -1;
        int folderFd = baseFd_;
        if (slash != std::string_view::npos) {
            folderFd = folder(rel.substr(0, slash));
            if (folderFd < 0) {
                // A folder that cannot be opened for lookups (one that may be searched but
                // not read, where the system cannot open such a folder) still lets its
                // files be opened by their whole path, as a plain open would.
                name_.assign(rel);
                return openFile(baseFd_, name_.c_str());
            }
            rel.remove_prefix(slash + 1);
        }
        name_.assign(rel);
        return openFile(folderFd, name_.c_str());
    }

    static int openFile(int folderFd, const char* name, int extra = 0) {
        return ::openat(folderFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra);
    }

private:
    int folder(std::string_view path) {
        if (haveFolder_ && path == folderPath_) return folderFd_;
        closeFolder();
        folderPath_.assign(path);
        haveFolder_ = true;
        folderFd_ = system_.openLookupFolder(baseFd_, folderPath_.c_str());
        return folderFd_;
    }

    void closeFolder() {
        if (folderFd_ >= 0) ::close(folderFd_);
        folderFd_ = -1;
        haveFolder_ = false;
    }

    int baseFd_;
    const platform::SystemCalls& system_;
    bool haveFolder_ = false;
    std::string folderPath_;
    int folderFd_ = -1;
    std::string name_;
};

// Reads one regular file whole at a time, with read(2) rather than a mapping: a file cut
// short while mapped would end the process with SIGBUS instead of failing the check.
class FileReader {
public:
    explicit FileReader(std::mutex& largeFile) : largeFile_(largeFile) {}

    // The whole content of the regular file open as `fd` (which it closes), valid until
    // done(). Anything else there (a folder, a device, a pipe) is as good as missing;
    // files are opened without blocking, so a pipe planted there cannot hang the check.
    // `listedRegular`: the folder's listing says it is a regular file, which spares asking
    // for its size: a short read ends it.
    std::optional<std::string_view> read(int fd, bool listedRegular) {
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
        // Left uninitialised: the bytes are read over at once, and a large file's buffer
        // would otherwise be zeroed for nothing.
        std::unique_ptr<char[]> larger(new char[size]);
        if (keep > 0) std::memcpy(larger.get(), buffer_.get(), keep);
        buffer_ = std::move(larger);
        capacity_ = size;
    }

    std::mutex& largeFile_;
    std::unique_lock<std::mutex> largeLock_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
};

// One thread's share of the check.
class Worker {
public:
    explicit Worker(SharedCheck& check)
        : check_(check), opener_(check.resourcesFd, *check.system), reader_(check.largeFile) {}

    // Pieces of the walk as long as there are any; whenever none is to be had, the rows
    // outside the server tree; once the walk is over, whatever rows are left.
    void run() {
        // Whether this thread holds pieces it has taken: it gives them back as done when it
        // takes the next ones, so each round costs one turn of the lock.
        bool holding = false;
        while (!failed()) {
            pieces_.clear();
            bool walkOver = false;
            {
                std::lock_guard lock(check_.mutex);
                if (holding) --check_.busy;
                // A few pieces at a time while there are many, so that a large folder's
                // subfolders do not send every thread to the lock for each one.
                const std::size_t take = std::clamp<std::size_t>(check_.work.size() / (2 * check_.threads), 1, 8);
                while (!check_.work.empty() && pieces_.size() < take) {
                    pieces_.push_back(std::move(check_.work.back()));
                    check_.work.pop_back();
                }
                holding = !pieces_.empty();
                if (holding) ++check_.busy;
                walkOver = !holding && check_.busy == 0;
            }
            if (walkOver) {
                check_.changed.notify_all();
                break;
            }
            if (holding) {
                for (const auto& piece : pieces_) {
                    if (piece.rows.empty()) {
                        listFolder(piece.folder, piece.within);
                    } else {
                        for (const auto row : piece.rows) checkRow(row);
                    }
                }
                continue;
            }
            if (takeOutside()) continue;
            std::unique_lock lock(check_.mutex);
            ++check_.idle;
            check_.changed.wait(lock, [&] { return check_.failed.load() || !check_.work.empty() || check_.busy == 0; });
            --check_.idle;
        }
        if (holding) {
            std::lock_guard lock(check_.mutex);
            --check_.busy;
        }
        while (!failed() && (takeOutside() || takeLeftovers())) {
        }
    }

private:
    bool failed() const { return check_.failed.load(std::memory_order_relaxed); }

    // Hashes the file open as `fd` (closing it) against the row's digest.
    void checkOpened(std::size_t row, int fd, bool listedRegular) {
        const auto bytes = reader_.read(fd, listedRegular);
        const bool missing = !bytes;
        const bool modified = bytes && hasher_.hexDigest(*bytes) != check_.manifest.digest(row);
        reader_.done();
        if (missing) check_.failListed("missing file: " + std::string(check_.manifest.key(row)));
        if (modified) check_.failListed("modified file: " + std::string(check_.manifest.key(row)));
    }

    void checkRow(std::size_t row) {
        if (failed()) return;
        checkOpened(row, opener_.open(check_.manifest.key(row)), false);
        if (row >= check_.treeFirst && row < check_.treeLast) check_.readByWalk[row] = true;
    }

    bool takeOutside() {
        const std::size_t count = check_.outsideRows();
        if (check_.nextOutside.load(std::memory_order_relaxed) >= count) return false;
        const std::size_t first = check_.nextOutside.fetch_add(filesPerTake, std::memory_order_relaxed);
        if (first >= count) return false;
        for (std::size_t i = first; i < std::min(first + filesPerTake, count); ++i) checkRow(check_.outsideRow(i));
        return true;
    }

    bool takeLeftovers() {
        const std::size_t first = check_.nextLeftover.fetch_add(filesPerTake, std::memory_order_relaxed);
        const std::size_t count = check_.treeLast - check_.treeFirst;
        if (first >= count) return false;
        for (std::size_t i = first; i < std::min(first + filesPerTake, count); ++i) {
            const std::size_t row = check_.treeFirst + i;
            if (!check_.readByWalk[row]) checkRow(row);
        }
        return true;
    }

    // Lists one folder of the server tree a batch of entries at a time. Its subfolders go
    // to the other threads as soon as a batch is read; its listed files are read from the
    // listed folder, some of them handed on when other threads are idle; an unlisted Ruby
    // file the walk examines stops the walk.
    void listFolder(const std::string& folder, std::pair<std::size_t, std::size_t> within) {
        const auto reader = check_.system->readFolder(check_.serverTreeFd, folder.empty() ? "." : folder.c_str());
        if (!reader) return;  // unreadable or gone: passed over, as a file manager would
        const int fd = reader->fd();
        prefix_.assign(serverTree);
        if (!folder.empty()) prefix_.append(folder).append("/");
        const auto rows = check_.manifest.withPrefix(prefix_, within);
        const std::size_t inTree = prefix_.size() - serverTree.size();

        for (auto batch = reader->next(); !batch.empty() && !failed(); batch = reader->next()) {
            subfolders_.clear();
            listed_.clear();
            for (const auto& entry : batch) {
                const auto type = entryType(fd, entry);
                if (type == platform::EntryType::folder) {
                    subfolders_.push_back({prefix_.substr(serverTree.size()) + entry.name, {}, rows});
                    continue;
                }
                if (const auto row = check_.manifest.find(rows, prefix_.size(), entry.name)) {
                    listed_.push_back({static_cast<std::uint32_t>(*row), entry.name, type == platform::EntryType::regular});
                    continue;
                }
                rel_.assign(prefix_, serverTree.size(), inTree).append(entry.name);
                if (examinedByWalk(fd, entry.name, type, rel_)) {
                    check_.foundUnexpected("unexpected file: " + std::string(serverTree) + rel_);
                    return;
                }
            }
            handOn();
            for (const auto& file : listed_) {
                if (failed()) return;
                checkOpened(file.row, FolderOpener::openFile(fd, file.name, file.regular ? O_NOFOLLOW : 0), file.regular);
                check_.readByWalk[file.row] = true;
            }
        }
    }

    // The batch's subfolders to the shared list, and while threads are idle, a share of
    // its listed files too, so that no thread waits while one lists a large folder.
    void handOn() {
        std::size_t wake = 0;
        {
            std::lock_guard lock(check_.mutex);
            if (!check_.walkStopped) {
                for (auto& f : subfolders_) check_.work.push_back(std::move(f));
            }
            std::size_t keep = listed_.size();
            for (unsigned given = 0; given < check_.idle && keep > filesPerTake; ++given) {
                Work files;
                for (std::size_t i = keep - filesPerTake; i < keep; ++i) files.rows.push_back(listed_[i].row);
                keep -= filesPerTake;
                check_.work.push_back(std::move(files));
            }
            listed_.resize(keep);
            wake = std::min<std::size_t>(check_.idle, check_.work.size());
        }
        for (std::size_t i = 0; i < wake; ++i) check_.changed.notify_one();
    }

    struct ListedEntry {
        std::uint32_t row;
        const char* name;  // in the listing's batch
        bool regular;
    };

    SharedCheck& check_;
    FolderOpener opener_;
    FileReader reader_;
    Sha256 hasher_;
    std::string prefix_, rel_;
    std::vector<Work> pieces_, subfolders_;
    std::vector<ListedEntry> listed_;
};

}  // namespace

std::optional<std::string> verifyBundleIntegrity() {
    return verifyBundleIntegrity(record().resources, bundledManifest());
}

std::optional<std::string> verifyBundleIntegrity(const std::string& resources, const Manifest& manifest) {
    return verifyBundleIntegrity(resources, manifest, platform::systemCalls());
}

std::optional<std::string> verifyBundleIntegrity(const std::string& resources, const Manifest& manifest,
                                                 const platform::SystemCalls& system) {
    if (manifest.empty()) return std::nullopt;

    SharedCheck check;
    check.manifest = manifest;
    check.system = &system;
    std::tie(check.treeFirst, check.treeLast) = manifest.withPrefix(serverTree);
    check.readByWalk = std::make_unique<bool[]>(manifest.size());
    check.resourcesFd = ::open(resources.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check.serverTreeFd = ::open((resources + "/app/rails").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const platform::UniqueFd closeResources(check.resourcesFd), closeServerTree(check.serverTreeFd);
    // No server tree: nothing to walk, which passes.
    if (check.serverTreeFd >= 0) check.work.push_back({"", {}, {check.treeFirst, check.treeLast}});

    // A small manifest is not worth starting threads for. On a few processors, two threads
    // for each: one thread per processor left a processor idle whenever its thread was off it
    // (another program's turn, a thread waiting for the kernel to move it), and two threads
    // on two processors took 68-70 ms where three or four took 39-41 on 2080 files. On many
    // processors the spares only add contention (15 threads on 15 did best).
    const unsigned processors = check.system->usableProcessors();
    const unsigned forTheProcessors = processors <= 4 ? 2 * processors : processors;
    const std::size_t forTheWork = std::max<std::size_t>(1, manifest.size() / filesPerThread);
    const auto wanted = static_cast<unsigned>(std::min<std::size_t>(forTheProcessors, forTheWork));
    // The threads start one another, two each, so that starting fifteen takes four starts'
    // time rather than fourteen. Thread k (the calling thread is 0) starts 2k + 1 and
    // 2k + 2; its slot is written by its parent before the parent runs its share, and the
    // slots are joined in order, each after its parent.
    check.threads = std::max(1u, wanted);
    std::vector<std::thread> helpers(wanted > 0 ? wanted - 1 : 0);
    std::function<void(std::size_t)> startChildren = [&](std::size_t k) {
        for (const std::size_t child : {2 * k + 1, 2 * k + 2}) {
            if (child >= wanted) return;
            try {
                helpers[child - 1] = std::thread([&, child] {
                    startChildren(child);
                    check.system->privateDescriptorTable();
                    Worker(check).run();
                });
            } catch (const std::system_error&) {
                return;  // fewer threads only make the check slower
            }
        }
    };
    startChildren(0);
    Worker(check).run();
    for (auto& t : helpers) {
        if (t.joinable()) t.join();
    }

    // A finding of the walk counts only if every listed file passed: the outcome is the one
    // a check of the listed files first, then the walk, gives.
    if (check.listedFailure) return check.listedFailure;
    return check.unexpected;
}

}  // namespace tarnwick
