// The four probes: against real loopback listeners for what the wire shows, and on the
// virtual clock for the polling and the time limits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "server/probes.h"
#include "tests/server/real_backend.h"
#include "tests/server/server_fixture.h"
#include "tests/support/canned_listener.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_loop.h"
#include "tests/support/scripted_http.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using B = CannedListener::Behaviour;
using Route = CannedListener::Route;

// Checks the probes that ask a port whether a server is alive, which version it runs and whether
// it is ours, and the wait built on them. The current record, set for the length of a test, tells
// the probes which port to ask. Canned answers on a real socket cover what the replies mean,
// scripted HTTP on a virtual clock covers time limits and polling exactly, and a last test runs
// the demo server from launch to exit. The constants here are the token and proof the canned
// replies are built from.
const std::string token = "tok";
// sha256("tarnwick-instance:tok"), first 32 digits, worked out independently.
const std::string proof = "2f68285375249032223f371bdf04e7d1";
// Begins with the very digits of the proof above, so a comparison that looked only at the first 32
// characters would wrongly accept it.
const std::string fullDigest = "2f68285375249032223f371bdf04e7d1859044e29735cf313bba4912f5ea11e9";

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(InstanceProof, IsTheHeadOfTheDigestOfPrefixAndToken) {
    EXPECT_EQ(instanceProof(token), proof);
    // An empty token is hashed like another and still gives the full 32 digits, not an empty
    // proof.
    EXPECT_EQ(instanceProof("").size(), 32u);
    EXPECT_NE(instanceProof("tok2"), proof);
}

// One row of the table below: what the listener serves on the two paths, and what the three probes
// must make of it.
struct WireCase {
    std::string name;
    std::optional<Route> health;   // nothing: no route (404)
    std::optional<Route> version;  // nothing: no route (404)
    bool alive;
    // What runningVersion must answer. It is independent of alive: a 503 whose body names a
    // version still yields that version.
    std::optional<std::string> version_;
    bool ours;
    // Requests on the health path after alive has run alone; the two probes that follow add their
    // own and are not counted here.
    int healthRequestsForAlive;
    int versionRequestsForAlive;
};

// Names the case in test listings instead of dumping its bytes, which would make the
// registered test names differ from build to build.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// The arguments go into the JSON text unescaped, so they must not contain quotes or backslashes.
std::string healthBody(const std::string& version, const std::string& instance) {
    return R"({"version":")" + version + R"(","instance":")" + instance + R"("})";
}

class ProbesOnTheWire : public ::testing::TestWithParam<WireCase> {
protected:
    RealBackend backend;
    TempDir dir;
    CannedListener server;
    // Declared after the listener and the folder because it is built from both: the record needs
    // the port the listener was given.
    ScopedRecord scoped{recordIn(dir, server.port())};
};

TEST_P(ProbesOnTheWire, AliveVersionAndIdentity) {
    const auto& c = GetParam();
    if (c.health) server.route("/api/health", *c.health);
    if (c.version) server.route("/api/version", *c.version);

    // Must be the first probe. The counts checked next are those of this call alone, and another
    // probe before it would raise the one for the health path.
    EXPECT_EQ(runToCompletion(alive()), c.alive);
    EXPECT_EQ(server.requests("/api/health"), c.healthRequestsForAlive);
    EXPECT_EQ(server.requests("/api/version"), c.versionRequestsForAlive);
    EXPECT_EQ(runToCompletion(runningVersion()), c.version_);
    EXPECT_EQ(runToCompletion(isOurs(token)), c.ours);
    // The version probe only ever asks the health path, and nothing sends the token.
    EXPECT_EQ(server.requests("/api/version"), c.versionRequestsForAlive);
    // The token is a secret between the application and its server, and whoever listens on the
    // port sees each request. The search also covers headers and URLs, since it runs over the raw
    // bytes.
    for (const auto& raw : server.rawRequests()) {
        EXPECT_EQ(raw.find(token), std::string::npos);
        EXPECT_EQ(raw.find("Authorization"), std::string::npos);
    }
}

const auto ok = [](const std::string& body) { return CannedListener::http(200, body); };

// Health 200 is enough for alive, whatever the body. Another status, or an answer that is no HTTP,
// leads to one try of the version path, while a hang-up on health ends the probe. Ours needs a 200
// and an exact, lower-case proof in a JSON object, but no usable version: the row with version 3
// is ours and has no version, the 503 row has version 2.0 and is not ours.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbesOnTheWire,
    ::testing::Values(
        WireCase{"our server", ok(healthBody("1.2.3", proof)), std::nullopt, true, "1.2.3", true, 1, 0},
        WireCase{"health 500 but version 200", CannedListener::http(500, "oops"), ok("{}"), true,
                 std::nullopt, false, 1, 1},
        WireCase{"health 404 and version hangs up", CannedListener::http(404, "no"),
                 Route{B::CloseUnread, ""}, false, std::nullopt, false, 1, 1},
        WireCase{"health 200 not JSON", ok("<html>hello</html>"), std::nullopt, true, std::nullopt, false,
                 1, 0},
        WireCase{"version is a number", ok(R"({"version":3,"instance":")" + proof + "\"}"), std::nullopt,
                 true, std::nullopt, true, 1, 0},
        WireCase{"503 with a valid body", CannedListener::http(503, healthBody("2.0", proof)),
                 std::nullopt, false, "2.0", false, 1, 1},
        WireCase{"instance in upper case", ok(healthBody("1", upper(proof))), std::nullopt, true, "1",
                 false, 1, 0},
        WireCase{"instance is the whole digest", ok(healthBody("1", fullDigest)), std::nullopt, true, "1",
                 false, 1, 0},
        WireCase{"instance of another token", ok(healthBody("1", instanceProof("other"))), std::nullopt,
                 true, "1", false, 1, 0},
        WireCase{"older server without instance", ok(R"({"version":"0.9"})"), std::nullopt, true, "0.9",
                 false, 1, 0},
        WireCase{"top level is an array", ok(R"([{"version":"1","instance":")" + proof + "\"}]"),
                 std::nullopt, true, std::nullopt, false, 1, 0},
        WireCase{"trailing bytes after the object", ok(healthBody("1", proof) + " x"), std::nullopt, true,
                 std::nullopt, false, 1, 0},
        WireCase{"not HTTP on any path", Route{B::Answer, "hello there\r\n\r\n"},
                 Route{B::Answer, "hello there\r\n\r\n"}, false, std::nullopt, false, 1, 1},
        WireCase{"health hangs up: the version path is not tried", Route{B::CloseUnread, ""}, ok("{}"),
                 false, std::nullopt, false, 1, 0}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so the rest is
        // replaced: "our server" becomes our_server. Two rows that differ only in punctuation
        // would clash, as names must be unique.
        std::string n;
        for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

class ProbesWithoutAServer : public ::testing::Test {
protected:
    RealBackend backend;
    TempDir dir;
};

TEST_F(ProbesWithoutAServer, NothingListeningMeansFalseAndNothing) {
    // The port was free a moment ago and nobody has taken it, so connections are refused at once
    // and no time limit comes into play.
    ScopedRecord scoped(recordIn(dir, CannedListener::freePort()));
    EXPECT_FALSE(runToCompletion(alive()));
    EXPECT_EQ(runToCompletion(runningVersion()), std::nullopt);
    EXPECT_FALSE(runToCompletion(isOurs(token)));
}

TEST_F(ProbesWithoutAServer, AConnectionThatOpensAndClosesIsNotAlive) {
    CannedListener server;
    // The connection succeeds and then closes without a byte. An open port alone is no sign of
    // life; the probes want an answer.
    server.fallback({B::CloseAtOnce, ""});
    ScopedRecord scoped(recordIn(dir, server.port()));
    EXPECT_FALSE(runToCompletion(alive()));
    EXPECT_EQ(runToCompletion(runningVersion()), std::nullopt);
    EXPECT_FALSE(runToCompletion(isOurs(token)));
}

// ---- On the virtual clock -----------------------------------------------------------------

class ProbesOnTheClock : public ::testing::Test {
protected:
    FakeLoop loop{FakeLoop::BackgroundMode::Inline};
    ScriptedHttp http;
    TempDir dir;
    // Nothing listens on this port. The requests go to the scripted client, which is keyed by the
    // URLs below, so the number has to be the same in all three places.
    ScopedRecord scoped{recordIn(dir, 4747)};
    const std::string health = "http://127.0.0.1:4747/api/health";
    const std::string version = "http://127.0.0.1:4747/api/version";
};

TEST_F(ProbesOnTheClock, EachProbeAsksPlainlyWithItsTimeLimit) {
    // A health answer other than 200 makes alive go on to the version path, which is how three
    // probes come to four requests.
    http.answer(health, ScriptedHttp::status(500));
    http.answer(version, ScriptedHttp::status(200));
    (void)runToCompletion(alive());
    (void)runToCompletion(runningVersion());
    (void)runToCompletion(isOurs(token));
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 4u);
    // In order of asking: alive takes the first two, with one second for each request, then
    // runningVersion and isOurs ask health once each with two seconds.
    const std::vector<std::pair<std::string, std::chrono::milliseconds>> expected = {
        {health, 1s}, {version, 1s}, {health, 2s}, {health, 2s}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(requests[i].url, expected[i].first);
        EXPECT_EQ(requests[i].timeout, expected[i].second);
        EXPECT_TRUE(requests[i].headers.empty());
    }
}

// The proof can be read by anyone while our server runs, and replayed: it counts only with
// the kernel's word that the listener is this user's.
TEST_F(ProbesOnTheClock, TheProofCountsOnlyFromAListenerOfThisUser) {
    QuietPortHost host;
    // The host is global state. What was installed is put back at the end, and only EXPECT is used
    // in between so that no failed check returns before that.
    auto* const before = platform::installHost(&host);
    // The proof is right in all the cases, so the answer depends on the listener's owner alone.
    http.answer(health, ScriptedHttp::status(200, R"({"instance":")" + proof + "\"}"));
    struct Case {
        const char* name;
        platform::TcpListeners listeners;
        bool ours;
    };
    // Only a listener known to be this user's counts. An empty list and one that cannot be read
    // are both taken as a no, even though a valid proof has just arrived.
    const Case cases[] = {
        {"this user's", listenersOf({onLoopback(ownUid)}), true},
        {"another user's", listenersOf({onLoopback(strangerUid)}), false},
        {"gone once it answered", listenersOf({}), false},
        {"unreadable", unreadableListeners(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.listeners = c.listeners;
        EXPECT_EQ(runToCompletion(isOurs(token)), c.ours);
    }
    platform::installHost(before);
}

TEST_F(ProbesOnTheClock, ATimedOutHealthProbeIsNotAliveAndIsNotAskedAgain) {
    // The answer would come after 10 seconds, far beyond the one second alive allows for a
    // request.
    http.answer(health, ScriptedHttp::status(200), 10s);
    http.answer(version, ScriptedHttp::status(200));
    EXPECT_FALSE(runToCompletion(alive()));
    EXPECT_EQ(loop.elapsed(), 1s);
    // A second request would have succeeded here and made the result true; a server that is too
    // slow must not get that second chance.
    EXPECT_EQ(http.count(version), 0);
}

TEST_F(ProbesOnTheClock, ZeroBudgetProbesExactlyOnce) {
    struct Case {
        bool want;
        double seconds;
        bool expected;
    };
    // Nothing is scripted, so the server counts as down: wanting it up gives false, wanting it
    // down gives true. A negative budget and one that is not a number behave like zero instead of
    // waiting forever or skipping the probe.
    for (auto c : {Case{true, 0, false}, Case{false, 0, true}, Case{true, -3, false}, Case{true, std::nan(""), false}}) {
        SCOPED_TRACE(testing::Message() << "want " << c.want << " budget " << c.seconds);
        // The request counts would otherwise carry over from the case before.
        http.forget();
        EXPECT_EQ(runToCompletion(waitUntil(c.want, c.seconds)), c.expected);
        EXPECT_EQ(http.count(health), 1);
        EXPECT_EQ(http.total(), 1);
    }
}

TEST_F(ProbesOnTheClock, StopConditionEndsTheWaitAfterTwoProbesAndOneSleep) {
    int calls = 0;
    // Says yes from its second call on, which leaves the wait room for a single sleep of 250 ms.
    auto stop = [&] { return ++calls >= 2; };
    // The 15 second budget is never used up. The answer is false because the server is still down
    // when the stop condition ends the wait.
    EXPECT_FALSE(runToCompletion(waitUntil(true, 15, stop)));
    EXPECT_EQ(http.count(health), 2);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(loop.elapsed(), 250ms);
}

TEST_F(ProbesOnTheClock, NoticesAServerAtTheFirstPollAfterItAnswers) {
    http.setHandler([&](const platform::HttpRequest& r) -> std::optional<ScriptedHttp::Reply> {
        // The server comes up between the polls at 750 and 1000 ms, so it is noticed 100 ms late.
        // The delay can be at most one poll interval plus the time of a probe.
        if (r.url == health && loop.elapsed() >= 900ms) return ScriptedHttp::Reply{ScriptedHttp::status(200)};
        return std::nullopt;
    });
    EXPECT_TRUE(runToCompletion(waitUntil(true, 15)));
    EXPECT_EQ(loop.elapsed(), 1000ms);  // polls at 0, 250, 500, 750, 1000
    EXPECT_EQ(http.count(health), 5);
}

TEST_F(ProbesOnTheClock, ReachingTheDeadlineEndsWithAFreshProbe) {
    // Quick refusals: polls at 0, 250, 500 and 750 ms, then the last word at the deadline.
    EXPECT_FALSE(runToCompletion(waitUntil(true, 1.0)));
    // Four polls within the second and one more at its end, so the answer reflects the state at
    // the deadline and not that of 250 ms before.
    EXPECT_EQ(http.count(health), 5);
    EXPECT_EQ(loop.elapsed(), 1000ms);

    // Slow probes overrun the budget, and the final probe still comes after the sleep.
    http.forget();
    http.answer(health, ScriptedHttp::status(200), 10s);
    // The virtual clock runs on from the first half of the test, so the second wait is measured
    // from here.
    const auto start = loop.elapsed();
    EXPECT_FALSE(runToCompletion(waitUntil(true, 0.5)));
    EXPECT_EQ(http.count(health), 2);
    // One second until the first probe times out, 250 ms of sleep, and one second for the final
    // probe. The budget of 500 ms decides whether to go on polling; it does not cut a probe short.
    EXPECT_EQ(loop.elapsed() - start, 2250ms);
}

TEST_F(ProbesOnTheClock, WaitsForAServerToGoAway) {
    http.setHandler([&](const platform::HttpRequest&) -> std::optional<ScriptedHttp::Reply> {
        // Up until 600 ms: the polls at 0, 250 and 500 ms still find it, and the one at 750 ms is
        // the first that does not.
        if (loop.elapsed() < 600ms) return ScriptedHttp::Reply{ScriptedHttp::status(200)};
        return std::nullopt;
    });
    EXPECT_TRUE(runToCompletion(waitUntil(false, 10)));
    EXPECT_EQ(loop.elapsed(), 750ms);
}

// ---- Against the demo server ----------------------------------------------------------------

class ProbesAgainstTheDemoServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the skip because TearDown runs for a skipped test too and takes its census
        // either way.
        becomeSubreaper();
        if (::access(TARNWICK_DEMO_TOOL, X_OK) != 0) GTEST_SKIP() << "no demo server at " << TARNWICK_DEMO_TOOL;
    }
    void TearDown() override { EXPECT_EQ(childrenOfThisProcess(), std::vector<int>{}); }
    RealBackend backend;
    TempDir dir;
};

TEST_F(ProbesAgainstTheDemoServer, ComesUpProvesItsTokenAndGoesAway) {
    const int port = CannedListener::freePort();
    ScopedRecord scoped(recordIn(dir, port));
    std::filesystem::create_directories(dir / "home");
    platform::ProcessOptions options;
    options.executable = TARNWICK_DEMO_TOOL;
    options.arguments = {"serve", "--port", std::to_string(port)};
    // The child gets these entries and nothing from the test's own environment. Both home folders
    // lie in the temporary folder, so a real installation of the user is left alone.
    options.environment = {{"PATH", "/usr/bin:/bin"},
                        {"HOME", dir.path()},
                        {"TARNWICK_HOME", dir / "home"},
                        {"TARNWICK_PARENT_PID", std::to_string(::getpid())}};
    std::string error;
    auto server = platform::processes().launch(options, {}, &error);
    ASSERT_TRUE(server) << error;

    // If the tool dies on start, the stop condition ends the wait early instead of letting it run
    // for the full 15 seconds.
    EXPECT_TRUE(runToCompletion(waitUntil(true, 15, [&] { return !server->running(); })));
    // Read only once the server answers; before that the file may not exist yet. Trailing white
    // space, such as a final newline, is no part of the token and is removed below, since the
    // proof is computed over the exact bytes.
    auto tokenText = dir.read("home/token");
    ASSERT_TRUE(tokenText);
    while (!tokenText->empty() && std::isspace(static_cast<unsigned char>(tokenText->back()))) tokenText->pop_back();
    EXPECT_TRUE(runToCompletion(isOurs(*tokenText)));
    EXPECT_FALSE(runToCompletion(isOurs(*tokenText + "x")));
    // Goes up two levels from the tool: for root/bin/tool this is root/app/VERSION. Reading with
    // >> leaves out the newline at the end.
    std::ifstream versionText(std::filesystem::path(TARNWICK_DEMO_TOOL).parent_path().parent_path() / "app/VERSION");
    std::string expectedVersion;
    versionText >> expectedVersion;
    EXPECT_EQ(runToCompletion(runningVersion()), expectedVersion);

    server->terminate();
    // Watches the port only. The process may live on for a moment after it stops answering, so its
    // end is awaited separately.
    EXPECT_TRUE(runToCompletion(waitUntil(false, 10)));
    server->waitUntilExit();
    // Zero means the server handled SIGTERM and left in order; a death by the signal would show as
    // 15.
    EXPECT_EQ(server->terminationStatus(), 0);
}

}  // namespace
}  // namespace tarnwick::test
