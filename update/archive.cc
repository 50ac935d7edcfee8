#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace tarnwick::update {

namespace {

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// The entry's name as components under the archive root, without "." and empty parts (a
// leading "./" and a trailing slash are common), or nothing when it is absolute or climbs.
std::optional<std::vector<std::string>> cleanName(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> out;
    for (auto& part : components(name)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        out.push_back(std::move(part));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// A link target may climb with leading ".." parts, but not above the bundle folder, and
// may not climb again after it has gone down: a ".." after a part could undo a link it
// passed through, which the text alone cannot tell.
bool linkStaysInside(const std::vector<std::string>& linkName, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // The folder holding the link, below Tarnwick.app (linkName[0]).
    std::size_t depth = linkName.size() - 2;
    bool descended = false;
    for (const auto& part : components(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (descended || depth == 0) return false;
            --depth;
        } else {
            descended = true;
        }
    }
    return true;
}

std::string describe(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

}  // namespace

std::optional<std::string> unpackRelease(int fd, const std::string& destination) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::string("the download cannot be read again");

    std::unique_ptr<archive, ReadFree> reader(archive_read_new());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK) {
        return "the archive cannot be read: " + describe(reader.get());
    }

    std::unique_ptr<archive, WriteFree> writer(archive_write_disk_new());
    // libarchive's own guards as a second line behind the checks below (names are made
    // absolute under `destination` here, so its guard against absolute names cannot be
    // used); owners, ACLs and extended attributes of the maker's machine mean nothing here.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);

    std::set<std::string> seen;
    std::set<std::string> links;
    bool sawBundle = false;
    archive_entry* entry = nullptr;
    while (true) {
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return "the archive is damaged: " + describe(reader.get());

        if (!sawBundle) {
            const int filter = archive_filter_code(reader.get(), 0);
            if (filter != ARCHIVE_FILTER_XZ && filter != ARCHIVE_FILTER_GZIP) {
                return std::string("the archive is neither .tar.xz nor .tar.gz");
            }
        }

        const char* rawName = archive_entry_pathname(entry);
        const std::string shown = rawName ? rawName : "";
        const auto name = rawName ? cleanName(rawName) : std::nullopt;
        if (!name) return "the archive holds a name outside its folder: " + shown;
        if ((*name)[0] != bundleFolderName) return "the archive holds something besides Tarnwick.app: " + shown;
        const std::string clean = join(*name);
        if (!seen.insert(clean).second) return "the archive holds " + shown + " twice";
        // Nothing may be written through a link the archive made: its target was judged
        // as a link, not as a folder to fill.
        for (std::size_t n = 1; n < name->size(); ++n) {
            const std::vector<std::string> prefix(name->begin(), name->begin() + static_cast<long>(n));
            if (links.count(join(prefix))) return "the archive writes through a link: " + shown;
        }

        if (archive_entry_hardlink(entry)) return "the archive holds a hard link: " + shown;
        const mode_t type = archive_entry_filetype(entry);
        if (name->size() == 1 && type != AE_IFDIR) return std::string("Tarnwick.app in the archive is not a folder");
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(*name, target)) return "the archive holds a link out of Tarnwick.app: " + shown;
            links.insert(clean);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return "the archive holds a special file: " + shown;
        }
        if (type == AE_IFDIR && name->size() == 1) sawBundle = true;

        archive_entry_set_pathname(entry, (destination + "/" + clean).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_uid(entry, ::getuid());
        archive_entry_set_gid(entry, ::getgid());

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return "cannot write " + shown + ": " + describe(writer.get());
        }
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                const int d = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (d == ARCHIVE_EOF) break;
                if (d != ARCHIVE_OK) return "the archive is damaged: " + describe(reader.get());
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    return "cannot write " + shown + ": " + describe(writer.get());
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return "cannot write " + shown + ": " + describe(writer.get());
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return "cannot finish unpacking: " + describe(writer.get());
    if (!sawBundle) return std::string("the archive holds no Tarnwick.app folder");
    return std::nullopt;
}

}  // namespace tarnwick::update
