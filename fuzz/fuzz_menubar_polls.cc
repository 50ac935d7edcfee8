// The two pollers' decisions over a sequence of answers: the fuzzer's input is split into
// steps, each an answer of the server's to `/api/sessions` or `/api/agents/overview` (a body
// of the fuzzer's bytes, or a failed request) and a step of the wall clock before it. The
// monitor runs on the fake platform: a virtual clock, a recording tray and notification
// centre.
//
// Properties beyond "no crash":
// - a sessions poll never announces an approval id that an earlier poll announced and that
//   has stayed pending since: a single announcement names an id not in `seen` before the
//   poll, and a group is only posted for ids that entered `seen` in it;
// - nothing is announced, withdrawn or shown from a body that does not parse or is not of
//   the expected shape, nor from a failed request;
// - after a sessions poll of the right shape, the item shows the number of waiting sessions
//   counted here from the body, and `seen` holds only ids that are pending in it, keeping
//   every one it held that still is;
// - a limit window is warned about once: no "limit-" notification is posted twice while
//   fewer warnings than the remembered capacity have been given.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>

#include "fuzz/fuzz_support.h"
#include "launcher/environment.h"
#include "menubar/menu_bar.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_loop.h"
#include "tests/support/fake_tray.h"
#include "tests/support/fake_ui.h"
#include "tests/support/scripted_http.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

constexpr const char* sessionsUrl = "http://127.0.0.1:4747/api/sessions";
constexpr const char* overviewUrl = "http://127.0.0.1:4747/api/agents/overview";

// The sessions that wait for the user and their integer approval ids, read here apart
// from the poller; nothing when the answer is not of the shape a poll acts on.
struct Waiting {
    std::size_t count = 0;
    std::unordered_set<std::int64_t> pending;
};

std::optional<Waiting> waitingIn(const Json& value) {
    if (!value.is_object() || !value.contains("sessions") || !value["sessions"].is_array()) return std::nullopt;
    Waiting w;
    for (const auto& s : value["sessions"]) {
        if (!s.is_object()) return std::nullopt;
    }
    for (const auto& s : value["sessions"]) {
        const auto state = s.find("state");
        const auto approval = s.find("approval");
        if (state == s.end() || *state != "permission" || approval == s.end() || !approval->is_object()) continue;
        ++w.count;
        const auto id = approval->find("id");
        if (id == approval->end()) continue;
        if (id->is_number_unsigned()) {
            const auto u = id->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) w.pending.insert(static_cast<std::int64_t>(u));
        } else if (id->is_number_integer()) {
            w.pending.insert(id->get<std::int64_t>());
        }
    }
    return w;
}

bool isSubset(const std::unordered_set<std::int64_t>& a, const std::unordered_set<std::int64_t>& b) {
    for (const auto x : a) {
        if (!b.count(x)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FakeLoop loop(FakeLoop::BackgroundMode::Inline);
    loop.setWallStart(std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{5});
    ScriptedHttp http;
    FakeUi ui;
    FakeTray tray;
    ui.trayPlatform = &tray;
    // Every poll first asks who holds the port: the user's own server, here.
    QuietPortHost host;
    platform::Host* const previousHost = platform::installHost(&host);
    struct RestoreHost {
        platform::Host* previous;
        ~RestoreHost() { platform::installHost(previous); }
    } restoreHost{previousHost};
    Environment e;
    e.port = 4747;
    e.home = "/nonexistent/home";
    setRecord(std::move(e));

    std::optional<std::string> sessions, overview;
    http.setHandler([&](const platform::HttpRequest& r) -> std::optional<ScriptedHttp::Reply> {
        const std::optional<std::string>* body = r.url == sessionsUrl ? &sessions : r.url == overviewUrl ? &overview : nullptr;
        if (!body) return std::nullopt;
        if (!*body) return ScriptedHttp::Reply(ScriptedHttp::status(500));
        return ScriptedHttp::Reply(ScriptedHttp::status(200, **body));
    });

    auto bar = makeMenuBar("c0ffee00c0ffee00c0ffee00c0ffee00", [](const std::string&, const platform::Activation&) {});
    loop.runFor(std::chrono::milliseconds(0));
    FUZZ_CHECK(tray.item && tray.centre.posted.empty());

    std::multiset<std::string> limitIds;
    std::size_t limitPosts = 0;
    FuzzedDataProvider in(data, size);
    for (int step = 0; step < 16 && in.remaining_bytes() > 0; ++step) {
        const auto kind = in.ConsumeIntegral<std::uint8_t>();
        const bool limits = kind & 1;
        const bool failed = (kind & 6) == 6;
        const std::optional<std::string> body =
            failed ? std::nullopt : std::optional<std::string>(in.ConsumeRandomLengthString(16384));

        // The clock moves on while every request fails, so the timers' own polls change nothing.
        sessions.reset();
        overview.reset();
        loop.runFor(std::chrono::seconds(kind >> 3));

        const auto seenBefore = bar->seen;
        const auto titleBefore = bar->title();
        const auto postedBefore = tray.centre.posted.size();
        const auto withdrawnBefore = tray.centre.withdrawn.size();
        const auto labelsBefore = tray.item->labels.size();
        (limits ? overview : sessions) = body;
        runToCompletion(limits ? bar->pollLimits() : bar->poll());
        sessions.reset();
        overview.reset();

        const std::optional<Json> value = body ? parseApiBody(*body) : std::nullopt;
        if (body && !Json::accept(*body)) FUZZ_CHECK(!value);
        const bool unchanged = !value || (!limits && !waitingIn(*value)) ||
                               (limits && !(value->is_object() && value->contains("agents")));
        if (unchanged) {
            FUZZ_CHECK(tray.centre.posted.size() == postedBefore);
            FUZZ_CHECK(tray.centre.withdrawn.size() == withdrawnBefore);
            FUZZ_CHECK(tray.item->labels.size() == labelsBefore && bar->title() == titleBefore);
            FUZZ_CHECK(bar->seen == seenBefore);
            continue;
        }

        if (limits) {
            FUZZ_CHECK(bar->seen == seenBefore && bar->title() == titleBefore);
            for (auto i = postedBefore; i < tray.centre.posted.size(); ++i) {
                const auto& n = tray.centre.posted[i];
                FUZZ_CHECK(n.category == "limit" && n.identifier.starts_with("limit-"));
                ++limitPosts;
                if (limitPosts <= WarnedKeys::capacity) FUZZ_CHECK(!limitIds.count(n.identifier));
                limitIds.insert(n.identifier);
            }
            continue;
        }

        const Waiting waiting = *waitingIn(*value);
        FUZZ_CHECK(bar->title() == (waiting.count ? " " + std::to_string(waiting.count) : std::string()));
        FUZZ_CHECK(isSubset(bar->seen, waiting.pending));
        std::unordered_set<std::int64_t> stayed;
        for (const auto id : seenBefore) {
            if (waiting.pending.count(id)) stayed.insert(id);
        }
        FUZZ_CHECK(isSubset(stayed, bar->seen));
        std::unordered_set<std::int64_t> announced;
        for (const auto id : bar->seen) {
            if (!seenBefore.count(id)) announced.insert(id);
        }

        FUZZ_CHECK(tray.centre.posted.size() - postedBefore <= 1);
        if (tray.centre.posted.size() == postedBefore) {
            FUZZ_CHECK(announced.empty());
            continue;
        }
        const auto& n = tray.centre.posted.back();
        if (n.category == "permission") {
            FUZZ_CHECK(announced.size() == 1);
            const std::int64_t id = *announced.begin();
            FUZZ_CHECK(n.identifier == "ask-" + std::to_string(id));
            FUZZ_CHECK(!seenBefore.count(id));
        } else {
            FUZZ_CHECK(n.category == "group");
            FUZZ_CHECK(!announced.empty());
            FUZZ_CHECK(n.title == std::to_string(std::stoul(n.title)) + " agents are waiting for you");
            FUZZ_CHECK(std::stoul(n.title) >= std::max<std::size_t>(2, announced.size()));
        }
    }

    bar.reset();
    loop.runFor(MenuBar::requestTimeLimit + std::chrono::seconds(1));
    return 0;
}
