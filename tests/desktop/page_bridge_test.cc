// Which senders count as the server's own origin.
#include <gtest/gtest.h>

#include "desktop/page_bridge.h"
#include "launcher/environment.h"

namespace tarnwick::test {
namespace {

TEST(OwnOriginTest, OnlyPlainHttpToTheNumericLoopbackAddressOnOurPort) {
    struct Case {
        const char* url;
        bool own;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4747/", true},
        {"http://127.0.0.1:4747", true},
        {"http://127.0.0.1:4747/board?x=1#token=abc", true},
        {"http://127.0.0.1:04747/", true},
        {"http://user@127.0.0.1:4747/", true},
        // The name may resolve to ::1, where another user can listen on the same port.
        {"http://localhost:4747/", false},
        {"http://[::1]:4747/", false},
        {"https://127.0.0.1:4747/", false},
        {"HTTP://127.0.0.1:4747/", false},
        {"http://127.0.0.1/", false},
        {"http://127.0.0.1:/", false},
        {"http://127.0.0.1:4748/", false},
        {"http://127.0.0.1:47470/", false},
        {"http://127.0.0.2:4747/", false},
        {"http://127.0.0.1.example.com:4747/", false},
        {"http://example.com:4747/", false},
        {"http://example.com/http://127.0.0.1:4747/", false},
        {"http://127.0.0.1@example.com:4747/", false},
        {"http:127.0.0.1:4747", false},
        {"about:blank", false},
        {"file:///tmp/x.html", false},
        {"", false},
        {"127.0.0.1:4747", false},
        {"http://127.0.0.1:4747x/", false},
        {"http://127.0.0.1:99999999999999999999/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isOwnOrigin(c.url, 4747), c.own) << c.url;

    // Port 80 has to be written out as well; the default port of http is not filled in.
    EXPECT_TRUE(isOwnOrigin("http://127.0.0.1:80/", 80));
    EXPECT_FALSE(isOwnOrigin("http://127.0.0.1/", 80));
}

TEST(OwnOriginTest, LocalhostOnOurPortHasANumericTwinAndNothingElseDoes) {
    struct Case {
        const char* url;
        std::optional<std::string> twin;
    };
    // The twin differs in more than the host: the user part is dropped, 04747 becomes 4747, and a
    // slash is added when nothing follows the port. A query straight after the port gets no slash.
    // The name localhost matches in mixed case too.
    const Case cases[] = {
        {"http://localhost:4747/", "http://127.0.0.1:4747/"},
        {"http://localhost:4747", "http://127.0.0.1:4747/"},
        {"http://localhost:4747?t=1", "http://127.0.0.1:4747?t=1"},
        {"http://localhost:4747/board?x=1#token=abc", "http://127.0.0.1:4747/board?x=1#token=abc"},
        {"http://LocalHost:04747/a", "http://127.0.0.1:4747/a"},
        {"http://user:pw@localhost:4747/a", "http://127.0.0.1:4747/a"},
        {"http://127.0.0.1:4747/", std::nullopt},
        {"http://localhost:4748/", std::nullopt},
        {"http://localhost/", std::nullopt},
        {"https://localhost:4747/", std::nullopt},
        {"http://localhost.example.com:4747/", std::nullopt},
        {"http://localhost@example.com:4747/", std::nullopt},
        {"http://example.com/http://localhost:4747/", std::nullopt},
        {"http://[::1]:4747/", std::nullopt},
        {"blob:http://localhost:4747/6c1d", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(numericTwin(c.url, 4747), c.twin) << c.url;
}

TEST(AcceptMessageTest, TakesTheCommandAndItsArgument) {
    Environment e;
    e.port = 4747;
    // acceptMessage() is given no port, so the record has to name the one the sender is compared
    // with.
    setRecord(e);
    const platform::ScriptMessage message{R"({"cmd":"setBackground","arg":true})", "http://127.0.0.1:4747/"};
    const auto call = acceptMessage(message);
    // Has to hold before call is dereferenced below.
    ASSERT_TRUE(call);
    EXPECT_EQ(call->cmd, "setBackground");
    EXPECT_EQ(call->arg, true);

    const auto bare = acceptMessage({R"({"cmd":"background"})", "http://127.0.0.1:4747/"});
    ASSERT_TRUE(bare);
    // A command without an argument is accepted too. Its argument is then a JSON null, so a reader
    // of arg finds a value there in both cases.
    EXPECT_TRUE(bare->arg.is_null());
}

}  // namespace
}  // namespace tarnwick::test
