#include "launcher/bundle_integrity.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "launcher/environment.h"
#include "launcher/server_tree.h"
#include "launcher/sha256.h"

namespace tarnwick {

namespace {

// Reads a regular file whole. Anything else at the path (a folder, a device, a pipe) is
// as good as missing; opening without blocking keeps a pipe planted there from hanging the
// check.
std::optional<std::string> readRegularFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

    // Sized from fstat, one byte over, so a file that grows meanwhile is still read to its
    // end by the loop below.
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() * 2);
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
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

    Sha256 hasher;
    for (const auto& [key, expected] : manifest) {
        std::string digest;
        {
            // The bytes are released before the next file is read, so memory stays at
            // the size of the largest file.
            const auto bytes = readRegularFile(resources + "/" + std::string(key));
            if (!bytes) return "missing file: " + std::string(key);
            digest = hasher.hexDigest(*bytes);
        }
        if (digest != expected) return "modified file: " + std::string(key);
    }

    std::optional<std::string> unexpected;
    forEachServerRubyFile(resources + "/app/rails", [&](const std::string& rel) {
        std::string key = "app/rails/" + rel;
        if (manifest.contains(key)) return true;
        unexpected = "unexpected file: " + key;
        return false;
    });
    return unexpected;
}

}  // namespace tarnwick
