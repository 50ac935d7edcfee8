// A release archive as the updater unpacks it: the fuzzer's bytes as the downloaded file in
// a scratch folder. The first byte chooses whether they are the file itself, or a tar stream
// the target compresses with gzip or xz first, so that the entries themselves are what the
// fuzzer changes.
//
// Properties beyond "no crash":
// - nothing is written outside the work folder, accepted or not: the scratch folder beside
//   it holds what it held before, and a sentinel file there is unchanged;
// - an accepted archive leaves exactly one Tarnwick.app folder in the work folder, holding
//   only regular files, folders and symbolic links, none with a set-id or sticky bit, and
//   every link resolves to a place inside Tarnwick.app (or cannot be resolved at all).

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "fuzz/fuzz_support.h"
#include "update/archive.h"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr const char* sentinelText = "left alone";

// `bytes` as one compressed stream, written through libarchive's raw format.
std::string compress(const std::string& bytes, bool xz) {
    std::string out(bytes.size() + 4096 + bytes.size() / 2, '\0');
    std::size_t used = 0;
    archive* a = archive_write_new();
    if (xz) {
        archive_write_add_filter_xz(a);
    } else {
        archive_write_add_filter_gzip(a);
    }
    archive_write_set_format_raw(a);
    archive_write_set_bytes_in_last_block(a, 1);
    FUZZ_CHECK(archive_write_open_memory(a, out.data(), out.size(), &used) == ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    FUZZ_CHECK(archive_write_header(a, e) == ARCHIVE_OK);
    FUZZ_CHECK(archive_write_data(a, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size()));
    archive_entry_free(e);
    FUZZ_CHECK(archive_write_close(a) == ARCHIVE_OK);
    archive_write_free(a);
    out.resize(used);
    return out;
}

std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        out.insert(it->path().filename());
    }
    return out;
}

bool inside(const fs::path& path, const fs::path& folder) {
    const std::string p = path.string(), f = folder.string();
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

void checkBundle(const fs::path& work) {
    FUZZ_CHECK(names(work) == std::set<std::string>{update::bundleFolderName});
    const fs::path bundle = work / update::bundleFolderName;
    struct stat st {};
    FUZZ_CHECK(::lstat(bundle.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    const fs::path real = fs::canonical(bundle);

    std::error_code ec;
    for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
        FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0);
        FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode));
        FUZZ_CHECK((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0);
        if (!S_ISLNK(st.st_mode)) continue;
        std::error_code resolved;
        const fs::path target = fs::weakly_canonical(it->path(), resolved);
        if (!resolved) FUZZ_CHECK(inside(target, real));
    }
    FUZZ_CHECK(!ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) bytes = compress(bytes, data[0] & 2);

    fuzz::ScratchFolder scratch;
    const fs::path root = scratch.path();
    const fs::path work = root / "work";
    const fs::path outside = root / "outside";
    const fs::path download = root / "download";
    fs::create_directory(work);
    fs::create_directory(outside);
    FUZZ_CHECK(fuzz::writeFile(outside / "sentinel", sentinelText));
    FUZZ_CHECK(fuzz::writeFile(download, bytes));

    const int fd = ::open(download.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    const auto reason = update::unpackRelease(fd, work);
    ::close(fd);

    FUZZ_CHECK((names(root) == std::set<std::string>{"work", "outside", "download"}));
    FUZZ_CHECK(names(outside) == std::set<std::string>{"sentinel"});
    FUZZ_CHECK(fuzz::readBytes(outside / "sentinel") == std::string(sentinelText));
    FUZZ_CHECK(fuzz::readBytes(download) == bytes);
    if (!reason) {
        checkBundle(work);
    } else {
        FUZZ_CHECK(!reason->empty());
    }
    // Unpacked folders may have lost their write bit; the scratch folder must still go.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(work.c_str(), 0700);
    return 0;
}
