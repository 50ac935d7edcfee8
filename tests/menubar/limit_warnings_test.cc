// The limits poller: which limits warn, the hand-off candidate, and the warning keys.

#include <random>
#include <string>
#include <vector>

#include "tests/menubar/menubar_fixture.h"

namespace tarnwick::test {
namespace {

// Builds one limit entry. A discarded Json serves as the marker for leaving a field out, because
// null is itself a value that a test may want to send.
Json limit(Json left, Json window = "Daily", Json resets = "2025-03-05T00:00:00Z") {
    Json l = {{"left", std::move(left)}};
    if (!window.is_discarded()) l["window"] = std::move(window);
    if (!resets.is_discarded()) l["resets_at"] = std::move(resets);
    return l;
}

Json agent(const std::string& name, const std::string& provider, std::vector<Json> limits) {
    return {{"name", name}, {"provider", provider}, {"limits", std::move(limits)}};
}

std::string body(const std::vector<Json>& agents) { return Json{{"agents", agents}}.dump(); }

const Json absent = Json(Json::value_t::discarded);

// Each case runs against a new bar and checks the whole list of notifications, so an extra warning
// fails as surely as a missing one.
TEST_F(MenuBarTest, WhichLimitsWarnAndWhatTheWarningSays) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::pair<std::string, std::string>> warnings;  // title, body
    };
    const std::string noCandidate = "Tarnwick will show it on Now.";
    // A limit warns when "left" is an integer below 15. The candidate is the other agent with the
    // most left, judged by its first limit only, so in "the second limit warns" an agent would
    // rank by its 80 though its 5 is what warns. Bad data is dropped at two levels: one malformed
    // limit removes its agent, even as a candidate, which is why Codex has nobody to hand off to;
    // one malformed agent removes the whole answer. A missing or non-string window leaves two
    // spaces in the title.
    const std::vector<Case> cases = {
        {"15 does not warn", body({agent("Claude", "claude", {limit(15)})}), {}},
        {"14 warns", body({agent("Claude", "claude", {limit(14)})}),
         {{"Claude has 14% of its daily limit left", noCandidate}}},
        {"0 warns", body({agent("Claude", "claude", {limit(0)})}), {{"Claude has 0% of its daily limit left", noCandidate}}},
        {"negative warns", body({agent("Claude", "claude", {limit(-3)})}),
         {{"Claude has -3% of its daily limit left", noCandidate}}},
        {"a left with a fraction is ignored", body({agent("Claude", "claude", {limit(3.5)})}), {}},
        {"a left that is text is ignored", body({agent("Claude", "claude", {limit("3")})}), {}},
        {"the other agent is the candidate",
         body({agent("Claude", "claude", {limit(10)}), agent("Codex", "codex", {limit(60, "Weekly")})}),
         {{"Claude has 10% of its daily limit left", "Codex has 60% left if you want to hand off."}}},
        {"ties go to the earlier agent",
         body({agent("Claude", "claude", {limit(5)}), agent("Codex", "codex", {limit(40)}),
               agent("Antigravity", "antigravity", {limit(40)})}),
         {{"Claude has 5% of its daily limit left", "Codex has 40% left if you want to hand off."}}},
        {"the second limit warns; the first ranks the agent",
         body({agent("Claude", "claude", {limit(80), limit(5, "Weekly")}), agent("Codex", "codex", {limit(60)})}),
         {{"Claude has 5% of its weekly limit left", "Codex has 60% left if you want to hand off."}}},
        {"a low candidate is still named",
         body({agent("Claude", "claude", {limit(3)}), agent("Codex", "codex", {limit(2, "Hourly")})}),
         {{"Claude has 3% of its daily limit left", "Codex has 2% left if you want to hand off."},
          {"Codex has 2% of its hourly limit left", "Claude has 3% left if you want to hand off."}}},
        {"no window", body({agent("Claude", "claude", {limit(1, absent)})}),
         {{"Claude has 1% of its  limit left", noCandidate}}},
        {"a window that is no string", body({agent("Claude", "claude", {limit(1, 7)})}),
         {{"Claude has 1% of its  limit left", noCandidate}}},
        {"no name", R"({"agents":[{"limits":[{"left":2}]},{"name":"Codex","limits":[{"left":50}]}]})",
         {{"An agent has 2% of its  limit left", "Codex has 50% left if you want to hand off."}}},
        {"a nameless candidate",
         R"({"agents":[{"name":"Claude","limits":[{"left":2}]},{"limits":[{"left":50}]}]})",
         {{"Claude has 2% of its  limit left", "Another agent has 50% left if you want to hand off."}}},
        {"an agent with a malformed limits array",
         R"({"agents":[{"name":"Claude","limits":[{"left":2},3]},{"name":"Codex","limits":[{"left":1}]}]})",
         {{"Codex has 1% of its  limit left", noCandidate}}},
        {"a malformed agent spoils the response", R"({"agents":[{"name":"C","limits":[{"left":1}]},"x"]})", {}},
        {"no agents field", R"({"agent":[]})", {}},
        {"an array at the top", "[]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serveSessions(std::nullopt);
        // Both answers must be set before make(), because the notifications are read straight
        // after it with no further poll.
        serveOverview(c.body);
        make();
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& n : tray.centre.posted) {
            got.emplace_back(n.title, n.body);
            EXPECT_EQ(n.category, "limit");
            EXPECT_EQ(n.subtitle, "");
            EXPECT_TRUE(n.userInfo.empty());
            // An ASSERT, since the lines below index both actions.
            ASSERT_EQ(n.actions.size(), 2u);
            EXPECT_EQ(n.actions[0].identifier, "agents");
            EXPECT_EQ(n.actions[0].title, "Continue with another agent\u2026");
            EXPECT_EQ(n.actions[1].identifier, "later");
            EXPECT_EQ(n.actions[1].title, "Later");
        }
        EXPECT_EQ(got, c.warnings);
        // The bar remembers which windows it has warned about, so it is destroyed between cases;
        // otherwise a key that recurs, such as Claude's daily one, would stay silent in the next
        // case.
        bar.reset();
        tray.centre.posted.clear();
    }
}

TEST_F(MenuBarTest, AWindowIsWarnedAboutOncePerResetTime) {
    serveOverview(body({agent("Claude", "claude", {limit(10, "Daily", "2025-03-05T00:00:00Z")})}));
    make();
    // With the poll that make() brings, this is three looks at the same low window, and one
    // notification must come of them.
    pollLimits();
    pollLimits();
    ASSERT_EQ(tray.centre.identifiers(), std::vector<std::string>{"limit-claude:Daily:2025-03-05T00:00:00Z"});

    // The window reset and ran low again.
    serveOverview(body({agent("Claude", "claude", {limit(10, "Daily", "2025-03-06T00:00:00Z")})}));
    // Provider and window are unchanged and only the reset time differs, which is enough for a new
    // key and a second warning.
    pollLimits();
    EXPECT_EQ(tray.centre.posted.size(), 2u);
    EXPECT_EQ(tray.centre.posted.back().identifier, "limit-claude:Daily:2025-03-06T00:00:00Z");
}

TEST(WarningKey, NoTwoDifferentValuesLookAlike) {
    // Keeps absent and null apart: an empty optional becomes a null pointer, while Json(nullptr)
    // is passed as a present value.
    auto key = [](std::optional<Json> p, std::optional<Json> w, std::optional<Json> r) {
        return warningKey(p ? &*p : nullptr, w ? &*w : nullptr, r ? &*r : nullptr);
    };
    EXPECT_EQ(key("claude", "Daily", "2025-03-05T00:00:00Z"), "claude:Daily:2025-03-05T00:00:00Z");
    EXPECT_EQ(key(std::nullopt, std::nullopt, std::nullopt), "::");
    // A string stands as it is, while another type is written as "=" and its JSON text, so the
    // number 5 gives "=5" and the string "5" gives "5". An absent part is empty, but its colon
    // stays.
    EXPECT_EQ(key(Json(5), std::nullopt, Json(1741132800)), "=5::=1741132800");

    // Groups of values that a plain join would merge. Without escaping, "a:b" with "c" and "a"
    // with "b:c" would both read "a:b:c:". The string "=5" must not pass for the number 5, nor
    // "%3A" for an escaped colon, nor a string holding JSON text for the object itself.
    const std::vector<std::string> distinct = {
        key("5", "d", std::nullopt),
        key(Json(5), "d", std::nullopt),
        key(Json(5.0), "d", std::nullopt),
        key(Json("=5"), "d", std::nullopt),
        key("a:b", "c", std::nullopt),
        key("a", "b:c", std::nullopt),
        key(Json(nullptr), "d", std::nullopt),
        key(Json(true), "d", std::nullopt),
        key(Json::array({5}), "d", std::nullopt),
        key(Json{{"x", 5}}, "d", std::nullopt),
        key("%3A", "d", std::nullopt),
        key(":", "d", std::nullopt),
        key("a", "b", "c:d"),
        key("a", "b:c", "d"),
        key("a:b", std::nullopt, "c:d"),
        key("a", "b", "=5"),
        key("a", "b", Json(5)),
        key("a", "b", "%=5"),
        key("a", "b", Json{{"y", ":"}}),
        key("a", "b", R"({"y":":"})"),
    };
    // Compares each pair once: 20 keys make 190 comparisons. The two indexes in the message
    // identify the clash.
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        for (std::size_t j = i + 1; j < distinct.size(); ++j) EXPECT_NE(distinct[i], distinct[j]) << i << " " << j;
    }

    // Overlong keys are replaced by 64 characters without a colon, so they cannot equal a joined
    // key, which has two. Cutting the text short would not do: 300 and 301 letters would then give
    // the same key.
    const std::string longKey = key(std::string(300, 'p'), "Daily", std::nullopt);
    EXPECT_EQ(longKey.size(), 64u);
    EXPECT_EQ(longKey.find(':'), std::string::npos);
    EXPECT_NE(longKey, key(std::string(301, 'p'), "Daily", std::nullopt));
}

TEST(WarnedKeys, KeepsTheNewest1024) {
    WarnedKeys keys;
    // Inserts k0 to k1029, six more than fit, so k0 to k5 drop out and k6 is the oldest left. Had
    // the repeated k1029 been counted as new, k6 would have gone too.
    for (int i = 0; i < 1030; ++i) keys.insert("k" + std::to_string(i));
    keys.insert("k1029");  // again: nothing moves
    EXPECT_EQ(keys.size(), 1024u);
    EXPECT_FALSE(keys.contains("k5"));
    EXPECT_TRUE(keys.contains("k6"));
    EXPECT_TRUE(keys.contains("k1029"));
}

TEST_F(MenuBarTest, AForgottenOldKeyWarnsAgain) {
    std::vector<Json> limits;
    // One window more than the 1024 keys that are kept, each with its own name and therefore its
    // own key. After the first poll w0 is forgotten and w1 to w1024 remain.
    for (int i = 0; i < 1025; ++i) limits.push_back(limit(1, "w" + std::to_string(i)));
    serveOverview(body({agent("Claude", "claude", limits)}));
    make();
    EXPECT_EQ(tray.centre.posted.size(), 1025u);
    EXPECT_EQ(bar->limitsWarned.size(), 1024u);
    // The first window's key was pushed out by the last one, so it is warned about again,
    // which pushes out the second, and so on round.
    pollLimits();
    // All 1025 warn a second time: 1025 + 1025 = 2050.
    EXPECT_EQ(tray.centre.posted.size(), 2050u);
}

}  // namespace
}  // namespace tarnwick::test

namespace tarnwick::test {
namespace {

// Values of every type under the names the pollers read, nested a few levels, so each
// lookup meets the wrong type somewhere. Nothing may throw or crash, in either poller.
Json randomValue(std::mt19937& random, int depth) {
    static const std::vector<std::string> names = {
        "sessions", "agents", "state", "approval", "id", "summary", "activity_at", "provider", "project",
        "cwd", "ticket", "title", "name", "limits", "left", "window", "resets_at"};
    // Chosen at the edges: 14 and 15 lie on either side of the warning threshold, the large
    // integers end the signed and unsigned 64-bit ranges, and the last date is beyond what a
    // nanosecond clock can count. Some are right for one field and wrong for another.
    static const std::vector<Json> leaves = {
        nullptr, true, 0, -1, 14, 15, 9223372036854775807LL, 18446744073709551615ULL, 1.5, -0.0,
        "", "permission", "claude", "2025-03-04T05:06:07Z", "9999-12-31T23:59:59Z", "\u00e9:%=", Json::array(),
        Json::object()};
    // Above depth 0, four picks in ten give a leaf, two an array and four an object. Depth 0
    // always gives a leaf, which ends the recursion.
    const auto pick = random() % 10;
    if (depth <= 0 || pick < 4) return leaves[random() % leaves.size()];
    if (pick < 6) {
        Json a = Json::array();
        for (auto n = random() % 4; n > 0; --n) a.push_back(randomValue(random, depth - 1));
        return a;
    }
    Json o = Json::object();
    // Up to five draws; a name drawn twice overwrites its earlier value, so the object may have
    // fewer fields.
    for (auto n = random() % 6; n > 0; --n) o[names[random() % names.size()]] = randomValue(random, depth - 1);
    return o;
}

TEST_F(MenuBarTest, NoShapeOfAnswerUpsetsThePollers) {
    // One bar lives through all 400 rounds, so whatever a strange answer leaves behind is carried
    // into the next.
    make();
    std::mt19937 random(14);
    for (int i = 0; i < 400; ++i) {
        Json sessions = {{"sessions", Json::array()}};
        Json agents = {{"agents", Json::array()}};
        for (auto n = random() % 5; n > 0; --n) {
            Json s = randomValue(random, 3);
            // Chance would rarely put this value under "state", so about half of the objects get
            // it outright to bring approvals with odd fields into play.
            if (s.is_object() && random() % 2) s["state"] = "permission";
            sessions["sessions"].push_back(s);
            agents["agents"].push_back(randomValue(random, 4));
        }
        // In most rounds only the entries are random, so the pollers get past the outer object.
        // Every seventh round the whole sessions answer is random, and in a different round the
        // whole overview, so the two are never both replaced at once.
        serveSessions(i % 7 == 0 ? randomValue(random, 4).dump() : sessions.dump());
        serveOverview(i % 7 == 3 ? randomValue(random, 4).dump() : agents.dump());
        pollSessions();
        pollLimits();
    }
    // Whatever came, what the item shows is a count or nothing.
    const auto label = tray.item->label();
    EXPECT_TRUE(label.empty() || (label[0] == ' ' && label.size() > 1)) << label;
}

}  // namespace
}  // namespace tarnwick::test
