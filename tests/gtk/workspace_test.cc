// The workspace's answer from a panel: names the core cannot carry are a cancel.
#include <gtest/gtest.h>

#include "platform/gtk/gtk_workspace.h"

namespace tarnwick::test {
namespace {

using platform::gtk::choiceFromNames;
using Names = std::vector<std::string>;

TEST(WorkspaceTest, AChoiceWithANameThatIsNotUtf8CountsAsCancelled) {
    const struct {
        Names names;
        std::optional<Names> choice;
    } cases[] = {
        {{"/home/x/Projects"}, Names{"/home/x/Projects"}},
        {{"/home/x/Caf\xc3\xa9"}, Names{"/home/x/Caf\xc3\xa9"}},
        {{"/home/x/Caf\xe9"}, std::nullopt},
        {{"/a", "/b\xff"}, std::nullopt},
        {{"/a", "/b"}, Names{"/a", "/b"}},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choiceFromNames(c.names), c.choice) << testing::PrintToString(c.names);
}

}  // namespace
}  // namespace tarnwick::test
