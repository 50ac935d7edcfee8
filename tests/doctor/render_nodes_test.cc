// The render-node probe on folders laid out like /dev/dri.
#include "platform/gtk/render_nodes_linux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace tarnwick::platform::gtk {
namespace {

// A matching name is not enough: the folder called renderD128 is expected to count as no render
// node at all.
TEST(RenderNodes, OnlyARenderNodeThatOpensCounts) {
    struct Case {
        std::string name;
        std::vector<std::string> files;    // created as plain files
        std::vector<std::string> folders;  // created as folders
        bool expected;
    };
    const std::vector<Case> cases = {
        {"Empty", {}, {}, false},
        {"CardOnly", {"card0"}, {}, false},
        {"RenderNode", {"card0", "renderD128"}, {}, true},
        {"RenderNodeThatIsAFolder", {"card0"}, {"renderD128"}, false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder, so the renderD128 of one case cannot make the next one
        // pass.
        test::TempDir dri;
        for (const auto& f : c.files) std::ofstream(dri / f).put('\0');
        for (const auto& f : c.folders) std::filesystem::create_directory(dri / f);
        EXPECT_EQ(hasUsableRenderNode(dri.path()), c.expected) << c.name;
    }
    // A folder that does not exist has to give a plain false, without an exception reaching the
    // caller.
    EXPECT_FALSE(hasUsableRenderNode("/nonexistent/dri"));
}

}  // namespace
}  // namespace tarnwick::platform::gtk
