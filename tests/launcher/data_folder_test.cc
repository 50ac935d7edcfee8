// Whose the data folder is, and whose every folder above it: on real folders, the foreign
// ones made with another owner (which needs root).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "launcher/data_folder.h"
#include "tests/launcher/run_program.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Stands for another account; folders are handed to it as both owner and group.
constexpr uid_t nobody = 65534;

TEST(DataFolderTest, OnlyTheUsersOwnFoldersUpToTheRootAreTaken) {
    const bool root = ::geteuid() == 0;
    TempDir dir;
    // Made from here with known modes, whatever the umask.
    auto folder = [&](const std::string& relative, mode_t mode, std::optional<uid_t> owner = std::nullopt) {
        // Only the last folder gets the mode. Parents made on the way keep what the umask leaves,
        // so shared and sticky are set after the table is built.
        fs::create_directories(dir / relative);
        ::chmod((dir / relative).c_str(), mode);
        if (owner) EXPECT_EQ(::chown((dir / relative).c_str(), *owner, *owner), 0);
        return dir / relative;
    };
    ::chmod(dir.path().c_str(), 0700);
    // Refusals are expected in canonical form, since the temporary folder may itself lie behind a
    // link.
    const std::string real = fs::canonical(dir.path());

    // refused may name a folder above the one asked about: for shared/Tarnwick it's shared, whose
    // writers could swap Tarnwick for another. The sticky bit keeps others from renaming or
    // removing entries they don't own, so sticky/Tarnwick is taken.
    const struct {
        const char* name;
        std::string dataFolder;
        std::optional<std::string> refused;  // the folder named, when refused
        bool needsRoot;
    } cases[] = {
        {"the user's own", folder("own", 0700), std::nullopt, false},
        {"the user's own that others may write to: mended at launch", folder("open", 0777), std::nullopt, false},
        {"not made yet, beneath the user's own", dir / "own/later/Tarnwick", std::nullopt, false},
        {"beneath a folder everyone may write to", folder("shared/Tarnwick", 0700), real + "/shared", false},
        {"beneath a sticky folder everyone may write to", folder("sticky/Tarnwick", 0700), std::nullopt, false},
        {"not made yet, beneath a folder everyone may write to", dir / "shared/later", real + "/shared", false},
        {"another account's", folder("theirs", 0777, nobody), real + "/theirs", true},
        {"the user's own beneath another account's", folder("their-parent/mine", 0700), real + "/their-parent", true},
        {"a link to another account's folder", dir / "link", real + "/theirs", true},
    };
    ::chmod((dir / "shared").c_str(), 0777);
    ::chmod((dir / "sticky").c_str(), 01777);
    // The table has already made their-parent/mine, so handing over the parent leaves mine with
    // the user.
    if (root) {
        EXPECT_EQ(::chown((dir / "their-parent").c_str(), nobody, nobody), 0);
        fs::create_symlink(dir / "theirs", dir / "link");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;
        const auto found = foreignDataFolder(c.dataFolder, ::geteuid(), ::getegid());
        // A mismatch has to end the test here, or the next line could read an empty refused.
        ASSERT_EQ(found.has_value(), c.refused.has_value()) << (found ? found->path : "");
        if (found) EXPECT_EQ(found->path, *c.refused);
    }
    if (root) {
        // The table compares paths only; this call looks at the reported owner.
        const auto found = foreignDataFolder(dir / "theirs", 0, 0);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->owner, nobody);
    }
}

}  // namespace
}  // namespace tarnwick
