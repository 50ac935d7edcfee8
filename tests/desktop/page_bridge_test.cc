// Which senders count as the server's own origin.
#include <gtest/gtest.h>

#include "desktop/page_bridge.h"
#include "launcher/environment.h"

namespace tarnwick::test {
namespace {

TEST(OwnOriginTest, OnlyPlainHttpToTheLoopbackNamesOnOurPort) {
    struct Case {
        const char* url;
        bool own;
    };
    const Case cases[] = {
        {"http://localhost:4747/", true},
        {"http://127.0.0.1:4747/", true},
        {"http://localhost:4747", true},
        {"http://localhost:4747/board?x=1#token=abc", true},
        {"http://localhost:04747/", true},
        {"http://user@localhost:4747/", true},
        {"https://localhost:4747/", false},
        {"HTTP://localhost:4747/", false},
        {"http://LOCALHOST:4747/", false},
        {"http://localhost/", false},
        {"http://localhost:/", false},
        {"http://localhost:4748/", false},
        {"http://localhost:47470/", false},
        {"http://127.0.0.2:4747/", false},
        {"http://localhost.example.com:4747/", false},
        {"http://example.com:4747/", false},
        {"http://example.com/http://localhost:4747/", false},
        {"http://localhost@example.com:4747/", false},
        {"http://[::1]:4747/", false},
        {"http:localhost:4747", false},
        {"about:blank", false},
        {"file:///tmp/x.html", false},
        {"", false},
        {"localhost:4747", false},
        {"http://localhost:4747x/", false},
        {"http://localhost:99999999999999999999/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isOwnOrigin(c.url, 4747), c.own) << c.url;

    EXPECT_TRUE(isOwnOrigin("http://localhost:80/", 80));
    EXPECT_FALSE(isOwnOrigin("http://localhost/", 80));
}

TEST(AcceptMessageTest, TakesTheCommandAndItsArgument) {
    Environment e;
    e.port = 4747;
    setRecord(e);
    const platform::ScriptMessage message{R"({"cmd":"setBackground","arg":true})", "http://localhost:4747/"};
    const auto call = acceptMessage(message);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->cmd, "setBackground");
    EXPECT_EQ(call->arg, true);

    const auto bare = acceptMessage({R"({"cmd":"background"})", "http://127.0.0.1:4747/"});
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->arg.is_null());
}

}  // namespace
}  // namespace tarnwick::test
