/*
 * Builds trees of files in temporary folders, damages them in a known way and compares the answer
 * of verifyBundleIntegrity with the exact text expected, where nullopt means a pass. The fixture
 * table feeds both sides: buildFixtureTree writes the files from it and bundledManifestTable lays
 * the same rows out as the manifest, so the two agree until a test changes one of them. Checks
 * that go through bothWays run with two sets of system calls, which must give the same answer.
 * Permission cases may move the check into a child process, and a larger generated tree covers
 * volume and big files.
 */
#include "launcher/bundle_integrity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/environment.h"
#include "platform/gtk/system_linux.h"
#include "tests/launcher/run_program.h"

namespace fs = std::filesystem;

namespace tarnwick {

namespace {
constexpr std::string_view digestOfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view digestOfNothing = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The fixture tree: every listed file holds "abc" or nothing, whose digests are known.
struct FixtureRow {
    // Rows must stay in byte order of their keys, since unsorted tables are refused as manifests.
    // Capitals sort before small letters, which is why app/VERSION precedes app/rails and Gemfile
    // precedes config.
    std::string_view key;
    std::string_view digest;
};
constexpr FixtureRow fixtureTable[] = {
    {"app/VERSION", digestOfAbc},
    {"app/rails/Gemfile", digestOfNothing},
    {"app/rails/config/routes.rb", digestOfAbc},
    {"app/rails/vendor/bundle/ruby/3.4.0/gems/rack-3.1.0/lib/rack.rb", digestOfNothing},
    {"bin/tarnwick", digestOfAbc},
};
}  // namespace

// The fixture rows laid out as the generator lays out its table.
ManifestTable bundledManifestTable() {
    // Built on the first call and kept until the program ends, so a returned table that only
    // refers to these strings and offsets stays valid.
    static const auto table = [] {
        struct Arrays {
            std::string keys, digests;
            std::vector<std::uint32_t> offsets{0};
        } a;
        // Keys are joined without separators, so only the offsets tell them apart: row i runs from
        // offsets[i] to offsets[i + 1]. "app/VERSION" has 11 characters and "app/rails/Gemfile"
        // 17, so the offsets begin 0, 11, 28. Five rows give six offsets. Digests need none, being
        // 64 characters apiece.
        for (const auto& row : fixtureTable) {
            a.keys += row.key;
            a.digests += row.digest;
            a.offsets.push_back(static_cast<std::uint32_t>(a.keys.size()));
        }
        return a;
    }();
    return {table.keys, table.digests, table.offsets};
}

namespace {

using testing::TempDir;
using testing::writeFile;
using Rows = std::map<std::string, std::string>;

// An owned, changeable copy of the table, for tests that add rows of their own to the listing.
Rows fixtureRows() {
    Rows rows;
    for (const auto& row : fixtureTable) rows.emplace(row.key, row.digest);
    return rows;
}

// The check with Linux's system calls and with the portable ones: the answer when both
// agree, else a text naming both, which no expected answer equals.
std::optional<std::string> bothWays(const std::string& resources, const Manifest& manifest) {
    const auto onLinux = verifyBundleIntegrity(resources, manifest, platform::linuxSystemCalls());
    const auto portable = verifyBundleIntegrity(resources, manifest, platform::portableSystemCalls());
    // Two passes compare equal as empty optionals, so an agreed pass comes back as nullopt. Two
    // failures agree only if their texts match, the named file included, so this suits trees with
    // a single possible reason.
    if (onLinux == portable) return onLinux;
    return "Linux's calls: " + onLinux.value_or("pass") + "; portable calls: " + portable.value_or("pass");
}

std::optional<std::string> checkWith(const std::string& resources, const Rows& rows) {
    // The rows object is a named local so that it outlives both checks made with its manifest.
    const ManifestRows table(rows);
    return bothWays(resources, table.manifest());
}

// Content is derived from the digest: a row with digestOfAbc gets "abc", and a row with any other
// digest gets an empty file. A new row with a third digest would therefore fail as modified in an
// intact tree.
void buildFixtureTree(const std::string& root) {
    for (const auto& entry : fixtureTable) {
        writeFile(root + "/" + std::string(entry.key), entry.digest == digestOfAbc ? "abc" : "");
    }
    // Packaged but not listed, and not Ruby: never looked at.
    writeFile(root + "/app/rails/README.txt", "notes");
    // Left empty, but needed: several cases create links directly in this folder, and creating a
    // link does not create its parent.
    fs::create_directories(root + "/app/rails/lib");
}

class BundleCheck : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so damage done to this tree never
    // reaches another test.
    TempDir resources;
    void SetUp() override { buildFixtureTree(resources.path()); }
    std::string at(const std::string& rel) const { return resources.path() + "/" + rel; }
    std::optional<std::string> check() const { return bothWays(resources.path(), bundledManifest()); }
};

TEST_F(BundleCheck, GeneratedTableBecomesTheManifest) {
    EXPECT_EQ(bundledManifest().size(), std::size(fixtureTable));
    for (const auto& row : fixtureTable) {
        const auto found = bundledManifest().find(row.key);
        ASSERT_TRUE(found) << row.key;
        EXPECT_EQ(bundledManifest().key(*found), row.key);
        EXPECT_EQ(bundledManifest().digest(*found), row.digest) << row.key;
    }
    // Near misses: a folder that is only the beginning of a listed key, a listed key with one more
    // letter, and the empty key. A search that accepted a partial match would find one of the
    // first two.
    EXPECT_FALSE(bundledManifest().contains("app/rails/config"));
    EXPECT_FALSE(bundledManifest().contains("app/rails/config/routes.rbx"));
    EXPECT_FALSE(bundledManifest().contains(""));
}

// The tables the generator writes are sorted; anything else is refused, since a search of
// unsorted rows would miss listed files.
TEST(ManifestTableRows, OnlyConsistentSortedTablesAreManifests) {
    // Two rows' worth, 128 characters. The cases with two keys use it whole except ShortDigests,
    // which drops one character and leaves 127.
    const std::string digests = std::string(digestOfAbc) + std::string(digestOfAbc);
    struct Case {
        std::string name;
        std::string keys;
        std::string digests;
        std::vector<std::uint32_t> offsets;
        bool manifest;
    };
    // Offsets {0, 1, 2} cut "ab" into "a" and "b". With "ba" the same cuts give a falling order,
    // and with "aa" a duplicate. The offset 3 points beyond two characters, {0, 2, 1} makes the
    // second key end before it starts, and {1, 1, 2} leaves the first character in no key. A table
    // without rows may have no offsets at all.
    const std::vector<Case> cases = {
        {"Sorted", "ab", digests, {0, 1, 2}, true},
        {"Empty", "", "", {}, true},
        {"OutOfOrder", "ba", digests, {0, 1, 2}, false},
        {"Repeated", "aa", digests, {0, 1, 2}, false},
        {"ShortDigests", "ab", digests.substr(1), {0, 1, 2}, false},
        {"OffsetPastTheKeys", "ab", digests, {0, 1, 3}, false},
        {"OffsetsBackwards", "abc", digests, {0, 2, 1}, false},
        {"FirstOffsetNotZero", "ab", digests, {1, 1, 2}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Manifest::of({c.keys, c.digests, c.offsets}).has_value(), c.manifest) << c.name;
    }
}

TEST_F(BundleCheck, IntactTreePasses) { EXPECT_EQ(check(), std::nullopt); }

// The call without arguments takes its folder from the process-wide record, so the record has to
// be set first. The second call must notice the removed file, which shows that the first pass is
// not remembered.
TEST_F(BundleCheck, ReadsTheResourceFolderOfTheRecord) {
    Environment e;
    e.resources = resources.path();
    setRecord(e);
    EXPECT_EQ(verifyBundleIntegrity(), std::nullopt);
    fs::remove(at("bin/tarnwick"));
    EXPECT_EQ(verifyBundleIntegrity(), "missing file: bin/tarnwick");
}

// One change to an intact fixture tree and the answer it must give; an empty `expected` means the
// change has to be tolerated.
struct Damage {
    std::string name;
    std::function<void(const std::string& root)> apply;
    std::optional<std::string> expected;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class BundleDamage : public BundleCheck, public ::testing::WithParamInterface<Damage> {};

TEST_P(BundleDamage, IsReportedAsExpected) {
    // SetUp has already built the tree by now, so the damage acts on a complete one.
    GetParam().apply(resources.path());
    EXPECT_EQ(check(), GetParam().expected);
}

// The closure holds copies of the path and bytes, because the cases are built long before their
// tests run. Given a listed path it overwrites that file, which is how the modified-file cases use
// it; for unlisted paths the default bytes do not matter, only the name.
const auto add = [](std::string rel, std::string bytes = "x = 1\n") {
    return [rel, bytes](const std::string& root) { writeFile(root + "/" + rel, bytes); };
};

// Together the cases fix what counts as unexpected: an unlisted name ending in .rb under app/rails
// that is a file, or a link to one. Skipped are tmp and log directly below app/rails, though not
// deeper, hidden names at any depth, folders, and broken links.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundleDamage,
    ::testing::Values(
        Damage{"ListedFileDeleted",
               [](const std::string& root) { fs::remove(root + "/app/VERSION"); },
               "missing file: app/VERSION"},
        Damage{"ListedFileReplacedByAFolder",
               [](const std::string& root) {
                   fs::remove(root + "/app/rails/config/routes.rb");
                   fs::create_directories(root + "/app/rails/config/routes.rb");
               },
               "missing file: app/rails/config/routes.rb"},
        Damage{"ListedFileReplacedByAPipe",
               [](const std::string& root) {
                   fs::remove(root + "/bin/tarnwick");
                   // Opening a pipe for reading normally waits for a writer, and none comes here,
                   // so a check that simply opened it would hang instead of reporting the file as
                   // missing.
                   ASSERT_EQ(::mkfifo((root + "/bin/tarnwick").c_str(), 0644), 0);
               },
               "missing file: bin/tarnwick"},
        Damage{"OneByteChanged", add("app/rails/config/routes.rb", "abd"),
               "modified file: app/rails/config/routes.rb"},
        Damage{"ByteAppended", add("app/rails/Gemfile", "\n"), "modified file: app/rails/Gemfile"},
        Damage{"ListedFileLinkedToTheSameBytesPasses",
               [](const std::string& root) {
                   // The target lies outside app/rails and holds the same "abc", so the listed
                   // path still yields the listed digest. What counts is the bytes reached, not
                   // whether the name is a link.
                   writeFile(root + "/elsewhere", "abc");
                   fs::remove(root + "/app/VERSION");
                   fs::create_symlink(root + "/elsewhere", root + "/app/VERSION");
               },
               std::nullopt},
        Damage{"NewRubyFile", add("app/rails/lib/extra.rb"), "unexpected file: app/rails/lib/extra.rb"},
        Damage{"NewRubyFileAtTheTop", add("app/rails/tmp.rb"), "unexpected file: app/rails/tmp.rb"},
        Damage{"RubyFileUnderANestedTmp", add("app/rails/vendor/tmp/x.rb"),
               "unexpected file: app/rails/vendor/tmp/x.rb"},
        Damage{"RubyFileUnderANestedLog", add("app/rails/lib/log/x.rb"),
               "unexpected file: app/rails/lib/log/x.rb"},
        Damage{"LinkToAFileNamedRuby",
               [](const std::string& root) {
                   fs::create_symlink(root + "/app/VERSION", root + "/app/rails/lib/link.rb");
               },
               "unexpected file: app/rails/lib/link.rb"},
        Damage{"NotRuby", add("app/rails/notes.txt"), std::nullopt},
        Damage{"TopLevelTmp", add("app/rails/tmp/x.rb"), std::nullopt},
        Damage{"TopLevelLog", add("app/rails/log/x.rb"), std::nullopt},
        Damage{"HiddenFile", add("app/rails/.hidden.rb"), std::nullopt},
        Damage{"InsideAHiddenFolder", add("app/rails/lib/.cache/x.rb"), std::nullopt},
        Damage{"InsideAHiddenTopFolder", add("app/rails/.bundle/x.rb"), std::nullopt},
        Damage{"FolderNamedRuby",
               [](const std::string& root) { fs::create_directories(root + "/app/rails/lib/dir.rb"); },
               std::nullopt},
        Damage{"LinkToAFolderNamedRuby",
               [](const std::string& root) {
                   // inner.rb can be reached from the server tree only through the link, so a pass
                   // shows both that the link itself is not reported and that the walk does not
                   // descend through it.
                   fs::create_directories(root + "/outside");
                   writeFile(root + "/outside/inner.rb", "x");
                   fs::create_directory_symlink(root + "/outside", root + "/app/rails/lib/linked.rb");
               },
               std::nullopt},
        Damage{"BrokenLinkNamedRuby",
               [](const std::string& root) {
                   fs::create_symlink(root + "/nowhere", root + "/app/rails/lib/broken.rb");
               },
               std::nullopt},
        Damage{"RubyFileOutsideTheServerTree", add("app/dist/new.rb"), std::nullopt},
        Damage{"RubyFileBesideTheTool", add("bin/extra.rb"), std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The tree has an extra Ruby file and lacks a listed one, and the second folder does not exist at
// all. With no rows to check, none of this may turn into a failure.
TEST_F(BundleCheck, EmptyManifestPassesWithoutLookingAtTheTree) {
    add("app/rails/lib/extra.rb")(resources.path());
    fs::remove(at("app/VERSION"));
    EXPECT_EQ(verifyBundleIntegrity(resources.path(), Manifest{}), std::nullopt);
    EXPECT_EQ(verifyBundleIntegrity(resources.path() + "/does-not-exist", Manifest{}), std::nullopt);
}

TEST_F(BundleCheck, UpperCaseDigestNeverMatches) {
    // The same hex digits as digestOfAbc, and the file still holds "abc", so letter case is the
    // only difference.
    const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    EXPECT_EQ(checkWith(resources.path(), {{"app/VERSION", upper}}), "modified file: app/VERSION");
}

// The rows name only files outside app/rails. The listed files pass, and the walk then finds no
// folder to start in, which must not count as an error.
TEST_F(BundleCheck, MissingServerTreeAfterPassingFilesIsAPass) {
    fs::remove_all(at("app/rails"));
    EXPECT_EQ(checkWith(resources.path(), {{"app/VERSION", std::string(digestOfAbc)}, {"bin/tarnwick", std::string(digestOfAbc)}}),
              std::nullopt);
}

TEST_F(BundleCheck, SeveralBadFilesGiveExactlyOneOfTheirReasons) {
    fs::remove(at("app/VERSION"));
    writeFile(at("bin/tarnwick"), "abd");
    add("app/rails/lib/extra.rb")(resources.path());
    const std::set<std::string> possible = {"missing file: app/VERSION", "modified file: bin/tarnwick"};
    // Either listed file may be reported first, so the two sets of calls may rightly differ and
    // bothWays would raise a false alarm. The extra Ruby file is not among the possible answers,
    // as listed files take precedence.
    for (const auto* system : {&platform::linuxSystemCalls(), &platform::portableSystemCalls()}) {
        const auto reason = verifyBundleIntegrity(resources.path(), bundledManifest(), *system);
        ASSERT_TRUE(reason);
        EXPECT_TRUE(possible.contains(*reason)) << *reason;
    }
}

TEST_F(BundleCheck, ListedFilesAreCheckedBeforeTheTreeIsWalked) {
    writeFile(at("app/rails/Gemfile"), "changed");
    add("app/rails/lib/extra.rb")(resources.path());
    EXPECT_EQ(check(), "modified file: app/rails/Gemfile");
}

// `run` as an account that is not root, which may not read a folder it may only search:
// in a child as nobody when the tests run as root.
std::optional<std::string> unprivileged(const std::function<std::optional<std::string>()>& run) {
    // Root is not held back by permission bits, so as root the unreadable folder would be read and
    // the test would prove nothing. Other accounts can run the check in this process.
    if (::geteuid() != 0) return run();
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The first character tells the parent what happened: "p" for a pass, "r" followed by the
        // reason, or "x" if the identity could not be changed. A reason "missing file: a" travels
        // as "rmissing file: a", so it cannot be confused with a pass.
        std::string out = "x";
        // The group goes first, since a process that has given up root may no longer change its
        // group.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            const auto r = run();
            out = r ? "r" + *r : "p";
        }
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buffer[512];
    // Reads until end of file, which arrives only when every write end is closed. That is why the
    // parent closes its own copy before this loop; otherwise it would wait for itself.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (got == "p") return std::nullopt;
    if (got.starts_with("r")) return got.substr(1);
    // Also reached when the child ended without writing, since `got` is then empty. The text
    // equals no expected answer, so the test fails instead of passing unnoticed.
    return "the child could not become nobody";
}

// A folder that may be searched but not read (mode 0111): its listed files are still
// opened through it and checked, with either set of system calls. The walk cannot list it,
// so an unlisted Ruby file in it goes unseen, as in any other unreadable folder.
TEST(BundleCheckPermissions, FolderThatMayBeSearchedButNotRead) {
    struct Case {
        std::string name;
        std::function<void(const std::string& root)> arrange;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"ListedFilesPass", [](const std::string&) {}, std::nullopt},
        {"ListedFileChanged", [](const std::string& root) { writeFile(root + "/app/rails/config/routes.rb", "abd"); },
         "modified file: app/rails/config/routes.rb"},
        {"ListedFileGone", [](const std::string& root) { fs::remove(root + "/app/rails/config/routes.rb"); },
         "missing file: app/rails/config/routes.rb"},
        {"UnlistedRubyFileUnseen", [](const std::string& root) { writeFile(root + "/app/rails/config/extra.rb", "x"); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir tree;
        buildFixtureTree(tree.path());
        c.arrange(tree.path());
        const std::string folder = tree.path() + "/app/rails/config";
        // The account that runs the check may not own the tree, so the top folder must let others
        // through.
        ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
        // Comes after `arrange`, which still has to write or delete inside the folder. The mode is
        // put back after the check so that the folder can be listed again.
        ASSERT_EQ(::chmod(folder.c_str(), 0111), 0);
        // The comparison stays in the parent, because a failure recorded in the forked child would
        // be lost when it exits.
        EXPECT_EQ(unprivileged([&] { return bothWays(tree.path(), bundledManifest()); }), c.expected) << c.name;
        ::chmod(folder.c_str(), 0755);
    }
}

// Listed paths resolve as a plain open of resources + "/" + key resolves them, whichever
// way the check reaches the file: links to folders and files are followed, ".." climbs from
// where a link led, and a key is never taken as an absolute path.
TEST_F(BundleCheck, ListedPathsResolveAsAPlainOpenDoes) {
    struct Case {
        std::string name;
        std::function<void(const std::string& root)> arrange;
        // Rows added to the fixture's own; an empty list means that the fixture rows alone decide
        // the answer.
        std::vector<std::pair<std::string_view, std::string_view>> manifest;
        std::optional<std::string> expected;
    };
    // Makes the target folder if needed, then a link to it. Both paths are relative to the tree,
    // and the link's parent must already exist.
    const auto linkFolder = [](std::string target, std::string link) {
        return [target, link](const std::string& root) {
            fs::create_directories(root + "/" + target);
            fs::create_directory_symlink(root + "/" + target, root + "/" + link);
        };
    };
    const std::vector<Case> cases = {
        {"ServerLibraryBehindALinkedFolder",
         [](const std::string& root) {
             const std::string vendor = root + "/app/rails/vendor";
             fs::rename(vendor, root + "/vendor-elsewhere");
             fs::create_directory_symlink(root + "/vendor-elsewhere", vendor);
         },
         {}, std::nullopt},
        {"ServerLibraryBehindALinkedFolderStillChecked",
         [](const std::string& root) {
             // As in the case before, but with one file changed behind the link, so that passing
             // there cannot come from skipping linked folders.
             const std::string vendor = root + "/app/rails/vendor";
             fs::rename(vendor, root + "/vendor-elsewhere");
             fs::create_directory_symlink(root + "/vendor-elsewhere", vendor);
             writeFile(root + "/vendor-elsewhere/bundle/ruby/3.4.0/gems/rack-3.1.0/lib/rack.rb", "x");
         },
         {}, "modified file: app/rails/vendor/bundle/ruby/3.4.0/gems/rack-3.1.0/lib/rack.rb"},
        {"DotDotClimbsFromWhereTheLinkLed",
         [&](const std::string& root) {
             // app/alias leads to app/rails/config, whose parent is app/rails, so
             // "app/alias/../beside.txt" means app/rails/beside.txt, where the file is written.
             linkFolder("app/rails/config", "app/alias")(root);
             writeFile(root + "/app/rails/beside.txt", "abc");
         },
         {{"app/alias/../beside.txt", digestOfAbc}}, std::nullopt},
        {"DotDotIsNotTakenTextually",
         [&](const std::string& root) {
             // The reverse: the file lies at app/beside.txt, where merely striking out "alias/.."
             // would look. Following the link leads to app/rails/beside.txt, which does not exist.
             linkFolder("app/rails/config", "app/alias")(root);
             writeFile(root + "/app/beside.txt", "abc");
         },
         {{"app/alias/../beside.txt", digestOfAbc}}, "missing file: app/alias/../beside.txt"},
        {"LeadingSlashStaysInsideTheResources", [](const std::string&) {},
         {{"/bin/tarnwick", digestOfAbc}}, std::nullopt},
        {"RepeatedSeparators", [](const std::string&) {},
         {{"app//rails///config/routes.rb", digestOfAbc}}, std::nullopt},
        {"TrailingSeparatorNamesNoFile", [](const std::string&) {},
         {{"bin/tarnwick/", digestOfAbc}}, "missing file: bin/tarnwick/"},
        {"FileWhereAFolderShouldBe",
         [](const std::string& root) {
             fs::remove_all(root + "/app/rails/config");
             writeFile(root + "/app/rails/config", "abc");
         },
         {{"app/rails/config/routes.rb", digestOfAbc}}, "missing file: app/rails/config/routes.rb"},
        {"ListedNameLinkedToAFolder",
         [&](const std::string& root) {
             fs::remove(root + "/app/rails/config/routes.rb");
             linkFolder("app/rails/lib", "app/rails/config/routes.rb")(root);
         },
         {{"app/rails/config/routes.rb", digestOfAbc}}, "missing file: app/rails/config/routes.rb"},
    };
    for (const auto& c : cases) {
        TempDir tree;
        buildFixtureTree(tree.path());
        c.arrange(tree.path());
        // The fixture's own files stay listed, so only the case's entry can fail.
        Rows manifest = fixtureRows();
        // Assignment replaces a row whose key is already listed and adds it otherwise. A
        // differently spelled key such as "app//rails///config/routes.rb" becomes a second row for
        // the same file, while the plain row keeps the walk from calling that file unexpected.
        for (const auto& [key, digest] : c.manifest) manifest[std::string(key)] = digest;
        EXPECT_EQ(checkWith(tree.path(), manifest), c.expected) << c.name;
    }
}

// A tree the size of a real package, so the check shares its work between threads: many
// small listed files in deep folders, and files above the size a thread keeps a buffer for.
class LargeBundleCheck : public ::testing::Test {
protected:
    // Positions 0 to fileCount - 1 in `keys` are the small files and the big ones follow, so tests
    // can pick a small file by index and the last big one with back().
    static constexpr int fileCount = 2000;
    TempDir resources;
    std::vector<std::string> keys;
    std::string bigDigest;
    Rows manifest;

    void SetUp() override {
        for (int i = 0; i < fileCount; ++i) {
            // The remainders by 40 and 7 spread the files over 280 folders. File 1997, for
            // example, becomes gems/g37/lib/d2/f1997.rb.
            keys.push_back("app/rails/vendor/bundle/ruby/3.4.0/gems/g" + std::to_string(i % 40) + "/lib/d" +
                           std::to_string(i % 7) + "/f" + std::to_string(i) + ".rb");
            writeFile(resources.path() + "/" + keys.back(), "abc");
        }
        std::string big(3 << 20, 'b');
        // Marks the start of every 4096-byte block with a letter that differs from its
        // neighbours': 'a', then 'o' as 4096 % 26 is 14, then 'c'. Swapping or repeating
        // neighbouring blocks while reading would thus change the digest.
        for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
        // Big files outside the server tree and inside it, where the walk reads them.
        for (const std::string name : {"app/dist/assets/big-1.js", "app/dist/assets/big-2.js", "app/rails/lib/big-3.js"}) {
            keys.push_back(name);
            writeFile(resources.path() + "/" + name, big);
        }
        // The digest from another implementation, the system's checksum tool.
        const auto r = testing::runProgram({"/usr/bin/sha256sum", resources.path() + "/" + keys.back()}, {});
        ASSERT_EQ(r.status, 0) << r.err;
        // The tool prints the digest's 64 hex digits before the file name. One run serves all
        // three big files, as they hold the same bytes.
        bigDigest = r.out.substr(0, 64);
        for (const auto& key : keys) {
            manifest.emplace(key, key.ends_with(".js") ? bigDigest : std::string(digestOfAbc));
        }
    }
    std::optional<std::string> check() const { return checkWith(resources.path(), manifest); }
};

TEST_F(LargeBundleCheck, IntactTreePasses) { EXPECT_EQ(check(), std::nullopt); }

TEST_F(LargeBundleCheck, FindsTheOneBadFileAmongMany) {
    // One of the last small files, so it is found only if the work is carried through nearly the
    // whole list.
    const std::string& deep = keys[fileCount - 3];
    writeFile(resources.path() + "/" + deep, "abd");
    EXPECT_EQ(check(), "modified file: " + deep);
    // Restored before the next damage, so that there is again only one bad file and the answer is
    // certain.
    writeFile(resources.path() + "/" + deep, "abc");

    // The same length as the original but without the block marks, so the size alone cannot give
    // the change away.
    writeFile(resources.path() + "/app/dist/assets/big-2.js", std::string(3 << 20, 'b'));
    EXPECT_EQ(check(), "modified file: app/dist/assets/big-2.js");
    fs::remove(resources.path() + "/app/dist/assets/big-2.js");
    EXPECT_EQ(check(), "missing file: app/dist/assets/big-2.js");
}

TEST_F(LargeBundleCheck, FilesAroundTheKeptBufferSizeAreReadWhole) {
    const std::string& key = keys.back();  // app/rails/lib/big-3.js, read by the walk
    // Exactly 1048576 bytes, one fewer and one more, so that a file which just fills a buffer,
    // stays below it or spills over by one byte is read to its true end.
    for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) - 1, (std::size_t{1} << 20) + 1}) {
        std::string bytes(size, 'q');
        writeFile(resources.path() + "/" + key, bytes);
        const auto r = testing::runProgram({"/usr/bin/sha256sum", resources.path() + "/" + key}, {});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string digest = r.out.substr(0, 64);
        // A copy with one digest replaced; the other files stay listed and unchanged, so only this
        // one can decide the answer.
        Rows m = manifest;
        m[key] = digest;
        EXPECT_EQ(checkWith(resources.path(), m), std::nullopt) << size;
        // One byte short of that is a different file.
        bytes.pop_back();
        writeFile(resources.path() + "/" + key, bytes);
        EXPECT_EQ(checkWith(resources.path(), m), "modified file: " + key) << size;
    }
    // An empty file where a large one stood must hash as nothing, with no bytes left over from
    // earlier reads.
    writeFile(resources.path() + "/" + key, "");
    Rows m = manifest;
    m[key] = digestOfNothing;
    EXPECT_EQ(checkWith(resources.path(), m), std::nullopt);
}

TEST_F(LargeBundleCheck, UnexpectedFileDeepInTheTree) {
    // Folder g17/lib/d3 already holds listed files, and x/y/z is new below it. The content is that
    // of the listed files, so only the unlisted path can give it away.
    const std::string extra = "app/rails/vendor/bundle/ruby/3.4.0/gems/g17/lib/d3/x/y/z/extra.rb";
    writeFile(resources.path() + "/" + extra, "abc");
    EXPECT_EQ(check(), "unexpected file: " + extra);
}

TEST_F(LargeBundleCheck, ListedFileFailureWinsOverAnUnexpectedFileEveryTime) {
    writeFile(resources.path() + "/app/rails/aaa.rb", "abc");
    writeFile(resources.path() + "/" + keys[fileCount / 2], "abd");
    // Threads may finish in a different order from run to run, so one correct answer would prove
    // little. The unexpected file lies at the top of the server tree, where a walk could meet it
    // early, yet it must never be the one reported.
    for (int run = 0; run < 20; ++run) {
        EXPECT_EQ(check(), "modified file: " + keys[fileCount / 2]) << "run " << run;
    }
}

}  // namespace
}  // namespace tarnwick
