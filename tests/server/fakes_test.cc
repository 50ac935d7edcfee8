// The stand-ins other tests lean on: if the virtual clock or the scripted answers drift,
// every timed test above them lies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/task.h"
#include "tests/support/fake_loop.h"
#include "tests/support/fake_processes.h"
#include "tests/support/scripted_http.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using platform::HttpResponse;

// Sets the URL alone; a test that depends on another field, such as the time limit, has to set it
// itself.
platform::HttpRequest requestFor(std::string url) {
    platform::HttpRequest r;
    r.url = std::move(url);
    return r;
}

platform::ProcessOptions specFor(std::string executable) {
    platform::ProcessOptions s;
    s.executable = std::move(executable);
    return s;
}

TEST(FakeLoop, RunsPostsThenTimersByDueTimeAndJumpsTheClock) {
    FakeLoop loop;
    std::vector<std::string> order;
    // Scheduled out of order so that the due time has to decide. The two timers at 100 ms show
    // that equal due times run in the order they were scheduled.
    loop.schedule(300ms, [&] { order.push_back("t300"); });
    loop.schedule(100ms, [&] { order.push_back("t100a"); });
    loop.schedule(100ms, [&] { order.push_back("t100b"); });
    auto dropped = loop.schedule(200ms, [&] { order.push_back("t200"); });
    // Queued after the timers yet expected first: posted work runs before the clock moves on to a
    // timer.
    loop.post([&] { order.push_back("post"); });
    loop.cancel(dropped);
    loop.cancel(9999);  // unknown ids are ignored

    // Five callbacks were queued and one timer was cancelled, which leaves four. The clock ends at
    // 300 ms, the due time of the last timer run, and the cancelled timer no longer counts as
    // pending.
    loop.runUntil([&] { return order.size() == 4; });
    EXPECT_EQ(order, (std::vector<std::string>{"post", "t100a", "t100b", "t300"}));
    EXPECT_EQ(loop.elapsed(), 300ms);
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(FakeLoop, RunForStopsAtItsLimitAndLeavesLaterTimers) {
    FakeLoop loop;
    int fired = 0;
    loop.schedule(50ms, [&] { ++fired; });
    loop.schedule(150ms, [&] { ++fired; });
    // After the timer at 50 ms the clock still goes on to 100 ms, although nothing is due then.
    // The one at 150 ms stays pending.
    loop.runFor(100ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(loop.elapsed(), 100ms);
    EXPECT_EQ(loop.pendingTimers(), 1u);
}

TEST(FakeLoop, TimeStandsStillWhileABackgroundJobRuns) {
    FakeLoop loop;
    std::vector<std::string> order;
    loop.schedule(10ms, [&] { order.push_back("timer"); });
    // The job takes 50 ms of real time while the timer is due after 10 ms of virtual time. If the
    // clock jumped ahead while the job was running, "timer" would come first.
    loop.runInBackground([&loop, &order] {
        std::this_thread::sleep_for(50ms);  // real time; the virtual clock must not move
        loop.post([&] { order.push_back("job done"); });
    });
    loop.runUntil([&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<std::string>{"job done", "timer"}));
}

TEST(FakeLoop, WallClockFollowsTheVirtualClock) {
    FakeLoop loop;
    loop.setWallStart(std::chrono::system_clock::time_point{std::chrono::seconds(1000)});
    loop.runFor(2500ms);
    // The start of 1000 s plus the 2.5 s run on the virtual clock gives 1002500 ms.
    EXPECT_EQ(loop.wallNow(), std::chrono::system_clock::time_point{std::chrono::milliseconds(1002500)});
}

TEST(ScriptedHttp, AnswersLaterFromHandlerTableOrRefusal) {
    FakeLoop loop;
    ScriptedHttp http;
    http.answer("http://x/table", ScriptedHttp::status(200, "from table"));
    // Returning nullopt passes the request on: "/table" is then answered from the table, and
    // "/nothing", which neither knows, ends as a transport failure.
    http.setHandler([](const platform::HttpRequest& r) -> std::optional<ScriptedHttp::Reply> {
        if (r.url == "http://x/handled") return ScriptedHttp::Reply{ScriptedHttp::status(201, "h"), 40ms};
        return std::nullopt;
    });

    struct Case {
        std::string url;
        HttpResponse::Outcome outcome;
        int status;
        std::string body;
        std::chrono::milliseconds at;
    };
    const std::vector<Case> cases = {
        {"http://x/table", HttpResponse::Outcome::Response, 200, "from table", 0ms},
        {"http://x/handled", HttpResponse::Outcome::Response, 201, "h", 40ms},
        {"http://x/nothing", HttpResponse::Outcome::TransportFailure, 0, "", 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto start = loop.elapsed();
        // True while get() is still on the stack and cleared right after it returns. A callback
        // made from within get() would see it set and fail, even for answers with no latency.
        bool inside = true;
        bool called = false;
        HttpResponse got;
        http.get(requestFor(c.url), [&](HttpResponse r) {
            EXPECT_FALSE(inside) << "answered inside get()";
            got = std::move(r);
            called = true;
        });
        inside = false;
        loop.runUntil([&] { return called; });
        EXPECT_EQ(got.outcome, c.outcome);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
        // The cases share one loop whose clock runs on, so the third one starts at 40 ms and only
        // the difference can be compared.
        EXPECT_EQ(loop.elapsed() - start, c.at);
    }
    EXPECT_EQ(http.count("http://x/table"), 1);
    EXPECT_EQ(http.total(), 3);
}

TEST(ScriptedHttp, LatencyPastTheTimeLimitBecomesTimedOutAtTheLimit) {
    FakeLoop loop;
    ScriptedHttp http;
    // The answer would come after 5 s, but the request allows 1 s. The clock has to stop at 1 s,
    // not at the time of the scripted answer.
    http.answer("http://x/slow", ScriptedHttp::status(200), 5s);
    auto request = requestFor("http://x/slow");
    request.timeout = 1s;
    // The request is a parameter, which the coroutine keeps in its own frame. A capture would live
    // in the lambda object and go when that does.
    auto r = runToCompletion([](platform::HttpRequest req) -> Task<HttpResponse> {
        co_return co_await platform::fetch(std::move(req));
    }(request));
    EXPECT_EQ(r.outcome, HttpResponse::Outcome::TimedOut);
    EXPECT_EQ(loop.elapsed(), 1s);
}

TEST(FakeProcesses, ExitWakesWaitersAndReportsThroughTheLoop) {
    FakeLoop loop;
    FakeProcesses procs;
    int reported = -1;
    std::string error;
    auto p = procs.launch({"/bin/tool", {"a"}, {{"K", "V"}}, -1},
                          [&](const platform::ProcessPtr&, int status) {
                              // Posting means that reported cannot change before the loop runs.
                              // The status is captured by value because the parameter is gone by
                              // then; -1 stands for "not yet reported".
                              loop.post([&reported, status] { reported = status; });
                          },
                          &error);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->running());
    // Has to come before waitUntilExit(), since nothing else in this test ends the process.
    procs.last()->exit(3);
    p->waitUntilExit();
    EXPECT_FALSE(p->running());
    EXPECT_EQ(p->terminationStatus(), 3);
    loop.runUntil([&] { return reported != -1; });
    EXPECT_EQ(reported, 3);
    EXPECT_EQ(procs.launches().at(0).environment.at("K"), "V");

    // Affects the next launch only. attempts() counts that one as well, while launches() lists
    // those that succeeded, hence 2 and 1 below.
    procs.failNextLaunch("No such file or directory");
    EXPECT_EQ(procs.launch(specFor("/missing"), {}, &error), nullptr);
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_EQ(procs.attempts(), 2);
    EXPECT_EQ(procs.launches().size(), 1u);
}

TEST(FakeProcesses, TerminateFollowsTheBehaviourAndKillAlwaysEnds) {
    FakeLoop loop;
    FakeProcesses procs;
    using B = FakeProcess::TerminateBehaviour;
    // Pairs each behaviour with the status expected at the end. Ignore has the status left by
    // kill(), because terminate() alone leaves that process running.
    const std::vector<std::pair<B, int>> cases = {{B::ExitZero, 0}, {B::ExitSignal, 15}, {B::Ignore, 9}};
    for (auto [behaviour, status] : cases) {
        procs.terminateBehaviour = behaviour;
        auto p = procs.launch(specFor("/bin/tool"), {}, nullptr);
        p->terminate();
        if (behaviour == B::Ignore) {
            EXPECT_TRUE(p->running());
            p->kill();
        }
        EXPECT_FALSE(p->running());
        EXPECT_EQ(p->terminationStatus(), status);
    }
}

}  // namespace
}  // namespace tarnwick::test
