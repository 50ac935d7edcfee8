// The sessions poller: how many agents wait for the user, which approval requests are no
// longer pending, and which ones are announced now.

#include <algorithm>
#include <set>
#include <vector>

#include "menubar/c_numbers.h"
#include "menubar/json_fields.h"
#include "menubar/menu_bar.h"

namespace tarnwick {

using namespace fields;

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

// The monitor can be destroyed during each co_await, so `life` is tested after every one before a
// member is touched. The ticket is taken when the answer arrives and before parsing, which makes
// decisions follow arrival order. A failed request takes a ticket too and still reaches done();
// otherwise every later poll would stay parked behind it.
Task<void> MenuBar::poll() {
    std::weak_ptr<bool> life = alive_;
    auto body = co_await fetchBody("/sessions");
    if (life.expired()) co_return;
    const auto arrived = platform::loop().now();
    const auto ticket = sessionsOrder_.take();
    std::optional<Json> value;
    if (body) value = co_await parseOffMainThread(std::move(*body));
    if (life.expired()) co_return;
    co_await sessionsOrder_.turn(ticket);
    if (life.expired()) co_return;
    if (value) {
        decideSessions(*value);
        if (pollTimed) pollTimed(platform::loop().now() - arrived);
    }
    sessionsOrder_.done();
}

// Without a usable "sessions" array nothing changes: the count, the rows and `seen` stay as the
// previous poll left them. The pointers collected here point into `value`, so they must not
// outlive this call.
void MenuBar::decideSessions(const Json& value) {
    const Json* sessions = arrayOfObjects(field(value, "sessions"));
    if (!sessions) return;

    // The sessions that wait for an answer, in the server's order.
    std::vector<const Json*> waiting;
    for (const auto& s : *sessions) {
        const auto* state = string(field(s, "state"));
        if (state && *state == "permission" && object(field(s, "approval"))) waiting.push_back(&s);
    }
    showStatus(waiting.size());
    showWaitingAgents(waiting);

    // Sessions whose approval has no integer id are in the count shown above, but get neither a
    // row nor a notification.
    std::unordered_set<std::int64_t> pending;
    for (const auto* s : waiting) {
        if (const auto id = integer(field(field(*s, "approval"), "id"))) pending.insert(*id);
    }

    // Requests answered since the last poll take their notifications with them.
    std::vector<std::string> gone;
    // This must run before `seen` is trimmed below, since the ids that are gone are read from it.
    // The "ask-" text has to match the identifier given to a single notification further down.
    for (const auto id : seen) {
        if (!pending.count(id)) gone.push_back("ask-" + std::to_string(id));
    }
    std::sort(gone.begin(), gone.end());
    if (notifications_) notifications_->withdraw(gone);
    // Keeps `seen` no larger than the pending set; an id that disappears and later returns is
    // announced again.
    std::erase_if(seen, [&](std::int64_t id) { return !pending.count(id); });

    const auto now = platform::loop().wallNow();
    const auto wait = std::chrono::duration<double>(waitBeforeNotifying);
    std::vector<std::pair<const Json*, std::int64_t>> due;
    for (const auto* s : waiting) {
        const auto id = integer(field(field(*s, "approval"), "id"));
        if (!id || seen.count(*id)) continue;
        const auto activity = date(field(*s, "activity_at"));
        // A session active 12 seconds ago is passed over without entering `seen`, so later polls
        // test it again until 30 seconds have gone by. One without a readable activity time is due
        // at once.
        if (activity && std::chrono::duration<double>(now - *activity) < wait) continue;
        due.emplace_back(s, *id);
    }
    // Marked before the notification is built, so a request in a group is not announced again by
    // itself at the next poll.
    for (const auto& [s, id] : due) seen.insert(id);
    if (due.empty()) return;

    auto providerName = [](const Json& s) {
        const auto* provider = string(field(s, "provider"));
        return name(provider ? *provider : std::string());
    };

    platform::Notification n;
    if (due.size() == 1) {
        const Json& s = *due.front().first;
        const auto id = due.front().second;
        const Json* approval = field(s, "approval");
        std::vector<std::string> parts;
        if (const auto* summary = string(field(approval, "summary"))) parts.push_back(*summary);
        if (const auto* project = string(field(s, "project"))) {
            parts.push_back(*project);
        } else if (const auto* cwd = string(field(s, "cwd"))) {
            parts.push_back(*cwd);
        }
        const Json* ticket = object(field(s, "ticket"));
        const auto* ticketTitle = string(field(ticket, "title"));
        const auto* ticketId = string(field(ticket, "id"));

        n.identifier = "ask-" + std::to_string(id);
        n.title = providerName(s) + " is waiting for you";
        n.subtitle = ticketTitle ? *ticketTitle : std::string();
        n.body = joined(parts, " \u00B7 ");
        n.category = "permission";
        // respond() reads "ticket" from here to open the task; an empty text opens the main window
        // without a query.
        n.userInfo = {{"id", std::to_string(id)}, {"ticket", ticketId ? *ticketId : std::string()}};
    } else {
        // The set also drops repeats: three due sessions from two providers give "3 agents" in the
        // title and two names in the body.
        std::set<std::string> names;  // byte order of UTF-8 is code point order
        for (const auto& [s, id] : due) names.insert(providerName(*s));
        n.identifier = "group-" + secondsText(now);
        n.title = std::to_string(due.size()) + " agents are waiting for you";
        n.body = joined(std::vector<std::string>(names.begin(), names.end()), ", ");
        n.category = "group";
    }
    n.actions = actionsOf(n.category);
    post(std::move(n));
}

// Builds the new rows beside the old ones, because the old list is still needed to look up the
// entry ids already given out. All text is copied, so the rows stay valid after the JSON is gone.
void MenuBar::showWaitingAgents(const std::vector<const Json*>& waiting) {
    std::vector<WaitingAgent> agents;
    std::unordered_set<std::int64_t> listed;
    for (const auto* s : waiting) {
        // A row stands for one approval; a session without an id has nothing to keep its
        // row by from one poll to the next.
        const auto id = integer(field(field(*s, "approval"), "id"));
        // When two sessions carry the same approval id, the first in the server's order gets the
        // row.
        if (!id || !listed.insert(*id).second) continue;
        WaitingAgent agent;
        agent.approval = *id;
        const auto known = std::find_if(waitingAgents_.begin(), waitingAgents_.end(),
                                        [&](const WaitingAgent& a) { return a.approval == *id; });
        // The counter only grows. If approvals 7 and 9 hold entries 100 and 101, and 7 is then
        // replaced by 11, 9 keeps 101 and 11 gets 102; a late click on 100 matches no row in
        // chooseMenuEntry().
        agent.entry = known != waitingAgents_.end() ? known->entry : nextAgentEntry_++;

        const auto* provider = string(field(*s, "provider"));
        const Json* ticket = object(field(*s, "ticket"));
        std::string label = name(provider ? *provider : std::string());
        if (label.empty()) label = "An agent";
        const std::string* about = string(field(ticket, "title"));
        // The fallback goes by presence, not content: an empty ticket title still counts as found,
        // and the row then shows the name alone.
        if (!about) about = string(field(*s, "project"));
        if (!about) about = string(field(*s, "cwd"));
        if (about && !about->empty()) label += " \u00B7 " + *about;
        agent.label = oneLine(label, agentEntryLength);
        const auto* ticketId = string(field(ticket, "id"));
        agent.ticket = ticketId ? *ticketId : std::string();
        agents.push_back(std::move(agent));
    }
    // Replaced before showMenu(), which composes the menu from this list and passes it on only
    // when it differs from the last one.
    waitingAgents_ = std::move(agents);
    showMenu();
}

}  // namespace tarnwick
