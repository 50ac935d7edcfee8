// The GLib loop and the libsoup client, against real threads and real loopback listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/task.h"
#include "tests/server/real_backend.h"
#include "tests/support/canned_listener.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;
using platform::HttpResponse;
using Outcome = HttpResponse::Outcome;

class GlibLoopTest : public ::testing::Test {
protected:
    // Stands before loop because members are built in order: the reference has to be taken once
    // the real backend is in place.
    RealBackend backend;
    platform::Loop& loop = platform::loop();
};

TEST_F(GlibLoopTest, PostsFromManyThreadsRunOnTheMainThreadInEachSendersOrder) {
    constexpr int threads = 4, perThread = 200;
    const auto main = std::this_thread::get_id();
    std::map<int, std::vector<int>> seen;
    int total = 0;
    bool offMain = false;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value, because the loop variable changes while the threads are running.
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // seen, total and offMain have no lock. They are changed only in posted callbacks,
                // which works as long as the loop runs all of these on one thread; offMain checks
                // just that.
                loop.post([&, t, i] {
                    offMain |= std::this_thread::get_id() != main;
                    seen[t].push_back(i);
                    ++total;
                });
            }
        });
    }
    // The loop first runs after all 800 posts are queued. Joining before the ASSERT also matters
    // because it may leave the test, and destroying a thread that is still joinable ends the
    // program.
    for (auto& s : senders) s.join();
    ASSERT_TRUE(RealBackend::runUntil([&] { return total == threads * perThread; }, 10s));
    EXPECT_FALSE(offMain);
    for (auto& [t, order] : seen) {
        // Each sender counts upwards, so a sorted list means its own order was kept. How the
        // senders mix with one another is left open.
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "sender " << t;
    }
}

TEST_F(GlibLoopTest, PostFromTheMainThreadNeverRunsInsideTheCaller) {
    std::vector<std::string> events;
    loop.post([&] {
        // Posted from a callback that is already on the main thread. If post() ran it on the spot,
        // "inner" would stand before "outer done".
        loop.post([&] { events.push_back("inner"); });
        events.push_back("outer done");
    });
    ASSERT_TRUE(RealBackend::runUntil([&] { return events.size() == 2; }, 5s));
    EXPECT_EQ(events, (std::vector<std::string>{"outer done", "inner"}));
}

TEST_F(GlibLoopTest, TimersFireByDelayAndCancelledOnesNever) {
    // Taken before the timers are made: their delays count from then, and a thread preempted
    // between scheduling and reading the clock would otherwise see a timer fire "early".
    const auto start = loop.now();
    std::vector<std::string> events;
    loop.schedule(60ms, [&] { events.push_back("60"); });
    auto dropped = loop.schedule(30ms, [&] { events.push_back("dropped"); });
    loop.schedule(0ms, [&] { events.push_back("0"); });
    // Declared ahead of its timer so that the callback can capture it by reference. The loop runs
    // the callback later, when the id has been assigned.
    platform::TimerId self = 0;
    self = loop.schedule(20ms, [&] {
        loop.cancel(self);  // cancelling a timer from its own callback is harmless
        events.push_back("20");
    });
    loop.cancel(dropped);
    loop.cancel(123456789);
    ASSERT_TRUE(RealBackend::runUntil([&] { return events.size() == 3; }, 5s));
    // A lower bound only, because a real timer may fire late but not early.
    EXPECT_GE(loop.now() - start, 60ms);
    EXPECT_EQ(events, (std::vector<std::string>{"0", "20", "60"}));
    // The cancelled timer's time passes too, without it.
    RealBackend::runUntil([] { return false; }, 40ms);
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(GlibLoopTest, TimersThatCameDueDuringAStallRunInTheOrderTheyCameDue) {
    std::vector<std::string> events;
    const auto start = loop.now();
    // Created as 60, 20, 40, so that neither the order of creation nor its reverse gives the
    // expected 20, 40, 60.
    loop.schedule(60ms, [&] { events.push_back("60"); });
    loop.schedule(20ms, [&] { events.push_back("20"); });
    loop.schedule(40ms, [&] { events.push_back("40"); });
    // The main thread is busy past every due time, so the loop finds them all ready at once.
    std::this_thread::sleep_until(start + 70ms);
    ASSERT_TRUE(RealBackend::runUntil([&] { return events.size() == 3; }, 5s));
    EXPECT_EQ(events, (std::vector<std::string>{"20", "40", "60"}));
}

TEST_F(GlibLoopTest, BackgroundWorkRunsOffTheMainThreadEvenWhenOthersBlock) {
    const auto main = std::this_thread::get_id();
    // Atomic because job threads read and write it, as they do onMain. done can be a plain int,
    // since it changes only in callbacks posted to the loop.
    std::atomic<bool> release{false};
    int done = 0;
    std::atomic<bool> onMain{false};
    // Jobs that block until a later one lets them go would never finish on a bounded pool.
    for (int i = 0; i < 12; ++i) {
        loop.runInBackground([&] {
            onMain = onMain || std::this_thread::get_id() == main;
            while (!release) std::this_thread::sleep_for(1ms);
            loop.post([&] { ++done; });
        });
    }
    // The thirteenth job, started while the other twelve may all be blocked waiting for it. It
    // needs a thread of its own, or none of them gets to its post.
    loop.runInBackground([&] { release = true; });
    ASSERT_TRUE(RealBackend::runUntil([&] { return done == 12; }, 10s));
    EXPECT_FALSE(onMain);
}

// ---- HTTP ------------------------------------------------------------------------------

HttpResponse fetchNow(HttpRequest request) {
    // Turns the asynchronous fetch into a plain call: the response is returned once the coroutine
    // has finished. The request goes in as a parameter so that it lives in the coroutine's frame.
    return runToCompletion([](HttpRequest r) -> Task<HttpResponse> {
        co_return co_await platform::fetch(std::move(r));
    }(std::move(request)));
}

// The default of 2 s bounds a test whose listener stays silent. Cases that expect a timeout pass a
// shorter limit to stay quick.
HttpRequest get(const std::string& url, std::chrono::milliseconds timeout = 2s) {
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    return r;
}

class SoupHttpTest : public ::testing::Test {
protected:
    RealBackend backend;
    CannedListener server;
    // Takes the port from the running listener, and uses a numeric address so that no name lookup
    // is involved.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }
};

TEST_F(SoupHttpTest, TellsAnswersFromEachKindOfFailure) {
    using B = CannedListener::Behaviour;
    server.route("/ok", CannedListener::http(200, "hello"));
    server.route("/missing", CannedListener::http(404, "no"));
    // The target is an address reserved for documentation. A client that followed the redirect
    // would not come back with the 302 expected here.
    server.route("/moved", {B::Answer,
                            "HTTP/1.1 302 Found\r\nLocation: http://192.0.2.1/\r\n"
                            "Content-Length: 0\r\nConnection: close\r\n\r\n"});
    // The greeting of another protocol: something is listening but does not speak HTTP. This has
    // to come out as NotHttp, apart from the transport failure that an absent or closing listener
    // gives.
    server.route("/garbage", {B::Answer, "SSH-2.0-OpenSSH_9.2\r\n\r\nnot http at all\r\n"});
    server.route("/hangup", {B::CloseUnread, ""});
    server.route("/silent", {B::NeverAnswer, ""});

    struct Case {
        std::string name;
        HttpRequest request;
        Outcome outcome;
        int status;
        std::string body;
    };
    // Rows without an answer expect status 0 and an empty body, so nothing half received can pass
    // for a response. An HTTP error status such as 404 still counts as a response and keeps its
    // body.
    const std::vector<Case> cases = {
        {"200 with body", get(url("/ok")), Outcome::Response, 200, "hello"},
        {"error status is still an answer", get(url("/missing")), Outcome::Response, 404, "no"},
        {"redirect is reported, not followed", get(url("/moved")), Outcome::Response, 302, ""},
        {"bytes that are not HTTP", get(url("/garbage")), Outcome::NotHttp, 0, ""},
        {"closed without an answer", get(url("/hangup")), Outcome::TransportFailure, 0, ""},
        {"no answer within the limit", get(url("/silent"), 300ms), Outcome::TimedOut, 0, ""},
        {"nothing listening",
         get("http://127.0.0.1:" + std::to_string(CannedListener::freePort()) + "/"),
         Outcome::TransportFailure, 0, ""},
        {"another host is never asked", get("http://192.0.2.1:4747/api/health"),
         Outcome::TransportFailure, 0, ""},
        {"not a URL", get("::nonsense"), Outcome::TransportFailure, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = fetchNow(c.request);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(SoupHttpTest, ReadsALargeBodyWholeAndSendsTheGivenHeaders) {
    // 1 << 20 is 1048576 bytes. The different last byte makes sure that the very end of the body
    // arrives, not just the right amount of filling.
    std::string big(1 << 20, 'x');
    big.back() = 'y';
    server.route("/big", CannedListener::http(200, big, "text/plain"));
    auto request = get(url("/big"));
    request.headers = {{"Authorization", "Bearer abc"}};
    auto r = fetchNow(request);
    ASSERT_EQ(r.outcome, Outcome::Response);
    EXPECT_EQ(r.body, big);
    // An ASSERT because the first request is read by index below. It also shows that the client
    // asked once, without a retry.
    ASSERT_EQ(server.rawRequests().size(), 1u);
    const auto raw = server.rawRequests()[0];
    // Searched with the line end included, so a longer path or another protocol version would not
    // match.
    EXPECT_NE(raw.find("GET /big HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(raw.find("Authorization: Bearer abc\r\n"), std::string::npos);
}

TEST_F(SoupHttpTest, ABodyLimitAnswersTooLargeWhetherOrNotTheLengthWasAnnounced) {
    using B = CannedListener::Behaviour;
    // The limit is inclusive: a body of 204800 bytes has to pass, and one of 204801 has to be
    // refused.
    constexpr std::size_t limit = 200 * 1024;
    const std::string fits(limit, 'a');
    const std::string over(limit + 1, 'b');
    server.route("/fits", CannedListener::http(200, fits, "text/plain"));
    server.route("/over", CannedListener::http(200, over, "text/plain"));
    // Without a Content-Length the body ends when the connection does, so only reading
    // tells how long it is.
    const std::string unannounced = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    server.route("/fits-unannounced", {B::Answer, unannounced + fits});
    server.route("/over-unannounced", {B::Answer, unannounced + over});
    server.route("/refused", CannedListener::http(401, "{}"));
    server.route("/hangup", {B::CloseUnread, ""});
    server.route("/silent", {B::NeverAnswer, ""});

    struct Case {
        std::string path;
        std::chrono::milliseconds timeout;
        Outcome outcome;
        int status;
        std::string body;
    };
    // Both oversized bodies expect the same result, TooLarge with status 0 and no partial text,
    // whether the length came in a header or showed up while reading. The last three rows show
    // that setting a limit leaves the other outcomes as they were.
    const std::vector<Case> cases = {
        {"/fits", 5s, Outcome::Response, 200, fits},
        {"/over", 5s, Outcome::TooLarge, 0, ""},
        {"/fits-unannounced", 5s, Outcome::Response, 200, fits},
        {"/over-unannounced", 5s, Outcome::TooLarge, 0, ""},
        {"/refused", 5s, Outcome::Response, 401, "{}"},
        {"/hangup", 5s, Outcome::TransportFailure, 0, ""},
        {"/silent", 300ms, Outcome::TimedOut, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto request = get(url(c.path), c.timeout);
        request.maxBodyBytes = limit;
        auto r = fetchNow(request);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.status, c.status);
        // Sizes are compared first and the texts through EXPECT_TRUE, because EXPECT_EQ on the
        // texts would print some 200 KiB for each side on a failure.
        EXPECT_EQ(r.body.size(), c.body.size());
        EXPECT_TRUE(r.body == c.body);
    }
}

TEST_F(SoupHttpTest, RequestFromAnotherThreadIsAnsweredOnTheMainThread) {
    server.route("/ok", CannedListener::http(200, "hi"));
    const auto main = std::this_thread::get_id();
    bool called = false;
    bool onMain = false;
    HttpResponse got;
    // Joined at once, so the asking thread is gone before the loop runs and the answer cannot
    // arrive on it.
    std::thread([&] {
        // The inner get is the helper above that builds the request; the outer one is the client's
        // method.
        platform::http().get(get(url("/ok")), [&](HttpResponse r) {
            onMain = std::this_thread::get_id() == main;
            got = std::move(r);
            called = true;
        });
    }).join();
    ASSERT_TRUE(RealBackend::runUntil([&] { return called; }, 5s));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(got.body, "hi");
}

}  // namespace
}  // namespace tarnwick::test
