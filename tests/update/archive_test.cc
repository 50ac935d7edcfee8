// The unpacker against archives made here: what a release may hold, and every kind of
// entry that refuses the whole archive.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "tests/support/temp_dir.h"
#include "update/archive.h"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;

// One archive member. The tests fill it by position, so the order of the fields matters; trailing
// ones may be left out and then describe an ordinary 0644 file.
struct Entry {
    std::string name;
    mode_t type = AE_IFREG;
    std::string contents;
    std::string link;  // a symbolic link's target, or a hard link's source
    mode_t mode = 0644;
    // A separate flag because a hard link is no file type of its own: the entry stays AE_IFREG and
    // carries a link name.
    bool hardLink = false;
};

enum class Compression { Xz, Gzip, None };

// Writes the entries as a tar archive to `path`.
void makeArchive(const std::string& path, const std::vector<Entry>& entries, Compression compression = Compression::Xz) {
    // The deleter also frees the writer when a failed ASSERT_EQ returns early from this function.
    std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    if (compression == Compression::Xz) archive_write_add_filter_xz(a.get());
    if (compression == Compression::Gzip) archive_write_add_filter_gzip(a.get());
    ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_filetype(entry.get(), e.type);
        archive_entry_set_perm(entry.get(), e.mode);
        if (e.hardLink) archive_entry_set_hardlink(entry.get(), e.link.c_str());
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), e.link.c_str());
        if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry.get(), makedev(1, 3));
        // An owner other than the one running the test, so that the check on st_uid can tell
        // whether the unpacker took ownership from the archive.
        archive_entry_set_uid(entry.get(), 4242);
        // Only a regular file with its own contents announces a size. The size in the header must
        // match the data written after it, and links, folders and devices have none.
        archive_entry_set_size(entry.get(), e.type == AE_IFREG && !e.hardLink ? static_cast<la_int64_t>(e.contents.size()) : 0);
        ASSERT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << e.name;
        if (e.type == AE_IFREG && !e.contents.empty() && !e.hardLink) {
            archive_write_data(a.get(), e.contents.data(), e.contents.size());
        }
    }
    // Closing writes out what is still buffered and the end of the archive. It is done here, not
    // left to the deleter, so that a failure is noticed.
    ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

// A bundle the unpacker must accept, and the base to which the refusal cases add. It holds a
// set-user-ID file, a set-group-ID folder, a name starting with "./" and a link that climbs one
// level yet stays inside: from Contents/MacOS, "../Info.plist" leads to Contents/Info.plist.
std::vector<Entry> goodBundle() {
    return {
        {"Tarnwick.app/", AE_IFDIR, "", "", 0755},
        {"Tarnwick.app/Contents/", AE_IFDIR, "", "", 0755},
        {"Tarnwick.app/Contents/Info.plist", AE_IFREG, "<plist/>"},
        {"Tarnwick.app/Contents/MacOS/", AE_IFDIR, "", "", 0755},
        {"Tarnwick.app/Contents/MacOS/Tarnwick", AE_IFREG, "#!/bin/sh\n", "", 04755},
        {"Tarnwick.app/Contents/MacOS/plist", AE_IFLNK, "", "../Info.plist", 0777},
        {"./Tarnwick.app/Contents/Resources/", AE_IFDIR, "", "", 02775},
    };
}

// The outcome of one run; no reason means the archive was accepted. The destination lies one level
// below the temporary folder, so an entry such as "../evil" would land at dir/evil, where the test
// can look for it and the cleanup still reaches it.
struct Unpacked {
    test::TempDir dir;
    std::optional<std::string> reason;
    std::string destination() const { return dir / "dest"; }
};

// Builds the archive, unpacks it into a fresh folder and returns both the verdict and the files.
// The result is on the heap because TempDir cannot be copied or moved, and the folder must last
// until the caller has looked inside.
std::unique_ptr<Unpacked> unpack(const std::vector<Entry>& entries, Compression compression = Compression::Xz) {
    auto u = std::make_unique<Unpacked>();
    const std::string archivePath = u->dir / "release.tar";
    makeArchive(archivePath, entries, compression);
    fs::create_directory(u->destination());
    const int fd = ::open(archivePath.c_str(), O_RDONLY);
    // Read to the end first, as the hashing does, so the unpacker must go back itself.
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    u->reason = unpackRelease(fd, u->destination());
    ::close(fd);
    return u;
}

TEST(UnpackTest, WritesFilesFoldersAndInnerLinksWithoutSetIdBits) {
    for (const auto compression : {Compression::Xz, Compression::Gzip}) {
        const auto u = unpack(goodBundle(), compression);
        // The message is evaluated only when the assertion fails, which is just when there is a
        // reason to dereference.
        ASSERT_FALSE(u->reason) << *u->reason;
        const std::string app = u->destination() + "/Tarnwick.app";
        struct stat info {};
        ASSERT_EQ(::stat((app + "/Contents/MacOS/Tarnwick").c_str(), &info), 0);
        // The entry was stored as 04755, so the set-user-ID bit must be gone while the other
        // permissions stay.
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        EXPECT_EQ(info.st_uid, ::getuid());
        ASSERT_EQ(::stat((app + "/Contents/Resources").c_str(), &info), 0);
        // Stored as 02775. Group write must survive too, which a umask of 022 would strip from a
        // folder made with mkdir alone.
        EXPECT_EQ(info.st_mode & 07777, 0775u);
        // The target must be kept as written, not resolved; the read below then follows it to the
        // plist.
        EXPECT_EQ(fs::read_symlink(app + "/Contents/MacOS/plist"), "../Info.plist");
        EXPECT_EQ(u->dir.read("dest/Tarnwick.app/Contents/MacOS/plist"), "<plist/>");
    }
}

TEST(UnpackTest, RefusesEveryEntryThatCouldReachOutsideOrIsNoPlainFile) {
    struct Case {
        const char* what;
        std::vector<Entry> extra;
        std::string reason;
    };
    // Some cases stay inside the bundle and are refused all the same. "Contents/MacOS/plist/../.."
    // comes to Contents by text alone, but a target may not climb after naming a folder. The link
    // "inner" is accepted by itself; the entry written through it, which would land in Contents/x,
    // is what refuses the archive. Duplicates are found by the cleaned-up path, while the message
    // quotes the archive's own spelling.
    const std::vector<Case> cases = {
        {"dot-dot", {{"Tarnwick.app/../evil", AE_IFREG, "x"}}, "the archive holds a name outside its folder: Tarnwick.app/../evil"},
        {"dot-dot at the top", {{"../evil", AE_IFREG, "x"}}, "the archive holds a name outside its folder: ../evil"},
        {"absolute path", {{"/tmp/tarnwick-evil", AE_IFREG, "x"}}, "the archive holds a name outside its folder: /tmp/tarnwick-evil"},
        {"second top-level entry", {{"Other.app/x", AE_IFREG, "x"}}, "the archive holds something besides Tarnwick.app: Other.app/x"},
        {"link out of the bundle", {{"Tarnwick.app/out", AE_IFLNK, "", "../evil"}}, "the archive holds a link out of Tarnwick.app: Tarnwick.app/out"},
        {"deep link out", {{"Tarnwick.app/Contents/out", AE_IFLNK, "", "../../../evil"}}, "the archive holds a link out of Tarnwick.app: Tarnwick.app/Contents/out"},
        {"absolute link", {{"Tarnwick.app/out", AE_IFLNK, "", "/etc"}}, "the archive holds a link out of Tarnwick.app: Tarnwick.app/out"},
        {"link that climbs after descending", {{"Tarnwick.app/out", AE_IFLNK, "", "Contents/MacOS/plist/../.."}},
         "the archive holds a link out of Tarnwick.app: Tarnwick.app/out"},
        {"hard link", {{"Tarnwick.app/hard", AE_IFREG, "", "Tarnwick.app/Contents/Info.plist", 0644, true}},
         "the archive holds a hard link: Tarnwick.app/hard"},
        {"hard link out", {{"Tarnwick.app/hard", AE_IFREG, "", "/etc/passwd", 0644, true}}, "the archive holds a hard link: Tarnwick.app/hard"},
        {"character device", {{"Tarnwick.app/null", AE_IFCHR}}, "the archive holds a special file: Tarnwick.app/null"},
        {"block device", {{"Tarnwick.app/disk", AE_IFBLK}}, "the archive holds a special file: Tarnwick.app/disk"},
        {"FIFO", {{"Tarnwick.app/pipe", AE_IFIFO}}, "the archive holds a special file: Tarnwick.app/pipe"},
        {"duplicate entry", {{"Tarnwick.app/Contents/Info.plist", AE_IFREG, "again"}}, "the archive holds Tarnwick.app/Contents/Info.plist twice"},
        {"duplicate spelled differently", {{"./Tarnwick.app//Contents/./Info.plist", AE_IFREG, "again"}},
         "the archive holds ./Tarnwick.app//Contents/./Info.plist twice"},
        {"write through a link", {{"Tarnwick.app/Contents/MacOS/inner", AE_IFLNK, "", ".."}, {"Tarnwick.app/Contents/MacOS/inner/x", AE_IFREG, "x"}},
         "the archive writes through a link: Tarnwick.app/Contents/MacOS/inner/x"},
    };
    for (const auto& c : cases) {
        auto entries = goodBundle();
        // The extra entries go last, so the duplicates meet a file that has already been listed.
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        const auto u = unpack(entries);
        // Must be an ASSERT, since the next line dereferences the reason.
        ASSERT_TRUE(u->reason.has_value()) << c.what;
        EXPECT_EQ(*u->reason, c.reason) << c.what;
        // Both "../evil" as a name and "../../../evil" as a target seen from Tarnwick.app/Contents
        // lead to this path.
        EXPECT_FALSE(fs::exists(u->dir / "evil")) << c.what;
    }
    // The absolute name would land outside every temporary folder, so it is looked for at its own
    // path.
    EXPECT_FALSE(fs::exists("/tmp/tarnwick-evil"));
}

TEST(UnpackTest, RefusesArchivesThatAreNotOneCompressedBundleFolder) {
    // The same entries are accepted when compressed, so only the missing compression can cause
    // this refusal.
    const auto plain = unpack(goodBundle(), Compression::None);
    ASSERT_TRUE(plain->reason.has_value());
    EXPECT_EQ(*plain->reason, "the archive is neither .tar.xz nor .tar.gz");

    // The name is the right one but the entry is a file, so matching the name alone is not enough.
    const auto notFolder = unpack({{"Tarnwick.app", AE_IFREG, "x"}});
    ASSERT_TRUE(notFolder->reason.has_value());
    EXPECT_EQ(*notFolder->reason, "Tarnwick.app in the archive is not a folder");

    // Only the refusal is required here, not its wording; the same goes for the garbage below.
    const auto empty = unpack({});
    ASSERT_TRUE(empty->reason.has_value());

    // Done by hand because unpack can only produce well-formed archives, and this input is 1000
    // equal bytes with no archive structure.
    test::TempDir dir;
    dir.write("garbage", std::string(1000, 'g'));
    const int fd = ::open((dir / "garbage").c_str(), O_RDONLY);
    fs::create_directory(dir / "dest");
    const auto garbage = unpackRelease(fd, dir / "dest");
    ::close(fd);
    EXPECT_TRUE(garbage.has_value());
}

}  // namespace
}  // namespace tarnwick::update
