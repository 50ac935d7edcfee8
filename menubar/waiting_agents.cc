// The sessions poller: how many agents wait for the user, which approval requests are no
// longer pending, and which ones are announced now.

#include <algorithm>
#include <cstdio>
#include <functional>

#ifdef TARNWICK_TIME_POLLS
#include <sys/resource.h>
#endif
#include <set>
#include <vector>

#include "menubar/c_numbers.h"
#include "menubar/menu_bar.h"

namespace tarnwick {

namespace {

// The action names go back to respond(): for "permission", "open" opens the main window on the
// ticket and any other action, "answer" included, toggles the card; for "group" the card is
// toggled whatever the action.
std::vector<platform::NotificationAction> actionsOf(std::string_view category) {
    if (category == "permission") return {{"answer", "Answer"}, {"open", "Open task"}};
    if (category == "group") return {{"answer", "Answer"}};
    return {};
}

// Seconds since 1970 as the shortest text that reads back as the same double, always with a
// fractional part.
std::string secondsText(WallTime t) {
    const double seconds = std::chrono::duration<double>(t.time_since_epoch()).count();
    std::string text = shortestCText(seconds);
    // A whole number such as 1700000000 becomes "1700000000.0"; text with a point or an exponent,
    // or a non-finite value ("inf", "nan"), stays as it is.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

// The separator goes in only once there is text before it, so leading empty parts leave no stray
// separator.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

// The server's text as one line of at most `limit` characters: line breaks and other
// control characters become spaces, and a cut is marked with an ellipsis.
std::string oneLine(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the UTF-8 sequence, so a cut never splits a
        // well-formed character. A stray continuation byte counts as one character, and the next
        // line keeps a truncated sequence at the end inside the text.
        std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        length = std::min(length, text.size() - i);
        // The last place goes to the ellipsis only when more text follows. With a limit of 64, a
        // text of 64 characters stays whole, while one of 65 keeps 63 and gets the ellipsis as its
        // 64th.
        if (characters + 1 == limit && i + length < text.size()) {
            out += "\u2026";
            break;
        }
        if (length == 1 && (byte < 0x20 || byte == 0x7F)) {
            out += ' ';
        } else {
            out.append(text.substr(i, length));
        }
        ++characters;
        i += length;
    }
    return out;
}

}  // namespace

#ifdef TARNWICK_TIME_POLLS
namespace {
double msSince(platform::Clock::time_point a, platform::Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}
// The whole process's count, which any system has; the main thread waits meanwhile.
long minorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}
}  // namespace
#endif

Task<void> MenuBar::poll() {
    std::weak_ptr<bool> life = alive_;
    auto body = co_await fetchBody("/sessions");
    if (life.expired()) co_return;
    const auto arrived = platform::loop().now();
    const auto ticket = sessionsOrder_.take();
    std::optional<SessionsAnswer> answer;
#ifdef TARNWICK_TIME_POLLS
    // The benchmark's build says where the time goes: the worker's start, the reading on it
    // (with the pages first touched meanwhile), the way back, the decisions and the freeing.
    platform::Clock::time_point started, parsed;
    long faults = 0;
    if (body) {
        std::function<std::optional<SessionsAnswer>()> read = [&, text = std::move(*body)]() mutable {
            started = platform::Clock::now();
            const long before = minorFaults();
            auto a = readSessions(text);
            std::string().swap(text);
            faults = minorFaults() - before;
            parsed = platform::Clock::now();
            return a;
        };
        answer = co_await offMainThread(std::move(read));
    }
    const auto back = platform::loop().now();
#else
    if (body) answer = co_await readSessionsOffMainThread(std::move(*body));
#endif
    if (life.expired()) co_return;
    co_await sessionsOrder_.turn(ticket);
    if (life.expired()) co_return;
    if (answer) {
        decideSessions(*answer);
#ifdef TARNWICK_TIME_POLLS
        const auto decided = platform::loop().now();
        answer.reset();
        const auto freed = platform::loop().now();
        std::fprintf(stderr, "Tarnwick: sessions poll parts: wake %.3f parse %.3f faults %ld back %.3f decide %.3f free %.3f ms\n",
                     msSince(arrived, started), msSince(started, parsed), faults, msSince(parsed, back),
                     msSince(back, decided), msSince(decided, freed));
#endif
        if (pollTimed) pollTimed(platform::loop().now() - arrived);
    }
    sessionsOrder_.done();
}

void MenuBar::decideSessions(const SessionsAnswer& answer) {
    const auto& waiting = answer.waiting;
    showStatus(waiting.size());
    showWaitingAgents(waiting);

    std::unordered_set<std::int64_t> pending;
    for (const auto& s : waiting) {
        if (s.approvalId) pending.insert(*s.approvalId);
    }

    // Requests answered since the last poll take their notifications with them.
    std::vector<std::string> gone;
    for (const auto id : seen) {
        if (!pending.count(id)) gone.push_back("ask-" + std::to_string(id));
    }
    std::sort(gone.begin(), gone.end());
    if (notifications_) notifications_->withdraw(gone);
    std::erase_if(seen, [&](std::int64_t id) { return !pending.count(id); });

    const auto now = platform::loop().wallNow();
    const auto wait = std::chrono::duration<double>(waitBeforeNotifying);
    std::vector<const WaitingSession*> due;
    for (const auto& s : waiting) {
        if (!s.approvalId || seen.count(*s.approvalId)) continue;
        if (s.activity && std::chrono::duration<double>(now - *s.activity) < wait) continue;
        due.push_back(&s);
    }
    for (const auto* s : due) seen.insert(*s->approvalId);
    if (due.empty()) return;

    auto providerName = [](const WaitingSession& s) { return name(s.provider.value_or(std::string())); };

    platform::Notification n;
    if (due.size() == 1) {
        const WaitingSession& s = *due.front();
        const auto id = *s.approvalId;
        std::vector<std::string> parts;
        if (s.summary) parts.push_back(*s.summary);
        if (s.project) {
            parts.push_back(*s.project);
        } else if (s.cwd) {
            parts.push_back(*s.cwd);
        }

        n.identifier = "ask-" + std::to_string(id);
        n.title = providerName(s) + " is waiting for you";
        n.subtitle = s.ticketTitle.value_or(std::string());
        n.body = joined(parts, " \u00B7 ");
        n.category = "permission";
        n.userInfo = {{"id", std::to_string(id)}, {"ticket", s.ticketId.value_or(std::string())}};
    } else {
        std::set<std::string> names;  // byte order of UTF-8 is code point order
        for (const auto* s : due) names.insert(providerName(*s));
        n.identifier = "group-" + secondsText(now);
        n.title = std::to_string(due.size()) + " agents are waiting for you";
        n.body = joined(std::vector<std::string>(names.begin(), names.end()), ", ");
        n.category = "group";
    }
    n.actions = actionsOf(n.category);
    post(std::move(n));
}

void MenuBar::showWaitingAgents(const std::vector<WaitingSession>& waiting) {
    std::vector<WaitingAgent> agents;
    std::unordered_set<std::int64_t> listed;
    for (const auto& s : waiting) {
        // A row stands for one approval; a session without an id has nothing to keep its
        // row by from one poll to the next.
        if (!s.approvalId || !listed.insert(*s.approvalId).second) continue;
        const auto id = *s.approvalId;
        WaitingAgent agent;
        agent.approval = id;
        const auto known = std::find_if(waitingAgents_.begin(), waitingAgents_.end(),
                                        [&](const WaitingAgent& a) { return a.approval == id; });
        agent.entry = known != waitingAgents_.end() ? known->entry : nextAgentEntry_++;

        std::string label = name(s.provider.value_or(std::string()));
        if (label.empty()) label = "An agent";
        const std::string* about = s.ticketTitle ? &*s.ticketTitle : s.project ? &*s.project : s.cwd ? &*s.cwd : nullptr;
        if (about && !about->empty()) label += " \u00B7 " + *about;
        agent.label = oneLine(label, agentEntryLength);
        agent.ticket = s.ticketId.value_or(std::string());
        agents.push_back(std::move(agent));
    }
    waitingAgents_ = std::move(agents);
    showMenu();
}

}  // namespace tarnwick
