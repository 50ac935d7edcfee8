// The limits poller: one warning per limit window that has run low, naming another agent
// the work could go to.

#include <vector>

#include "menubar/json_fields.h"
#include "menubar/menu_bar.h"

namespace tarnwick {

using namespace fields;

namespace {

constexpr std::int64_t warnAtOrBelow = 14;

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

struct Candidate {
    std::size_t agent;  // index in the response
    const std::string* name;  // null when the agent has none
    std::int64_t left;
};

}  // namespace

Task<void> MenuBar::pollLimits() {
    std::weak_ptr<bool> life = alive_;
    auto body = co_await fetchBody("/agents/overview");
    if (life.expired()) co_return;
    const auto ticket = limitsOrder_.take();
    std::optional<Json> value;
    if (body) value = co_await parseOffMainThread(std::move(*body));
    if (life.expired()) co_return;
    co_await limitsOrder_.turn(ticket);
    if (life.expired()) co_return;
    if (value) decideLimits(*value);
    limitsOrder_.done();
}

void MenuBar::decideLimits(const Json& value) {
    const Json* agents = arrayOfObjects(field(value, "agents"));
    if (!agents) return;

    // Each agent is ranked by the allowance left in its first window alone.
    std::vector<Candidate> handOff;
    for (std::size_t i = 0; i < agents->size(); ++i) {
        const Json& agent = (*agents)[i];
        const Json* limits = arrayOfObjects(field(agent, "limits"));
        if (!limits || limits->empty()) continue;
        if (const auto left = integer(field(limits->front(), "left"))) {
            handOff.push_back({i, string(field(agent, "name")), *left});
        }
    }

    for (std::size_t i = 0; i < agents->size(); ++i) {
        const Json& agent = (*agents)[i];
        const Json* limits = arrayOfObjects(field(agent, "limits"));
        if (!limits) continue;
        const auto* agentName = string(field(agent, "name"));
        for (const auto& limit : *limits) {
            const auto left = integer(field(limit, "left"));
            if (!left || *left > warnAtOrBelow) continue;
            const std::string key = warningKey(field(agent, "provider"), field(limit, "window"), field(limit, "resets_at"));
            if (limitsWarned.contains(key)) continue;
            limitsWarned.insert(key);

            // The other agents are those of another name. A nameless agent cannot be told
            // apart by name, so for it only its own entry is left out.
            const Candidate* best = nullptr;
            for (const auto& c : handOff) {
                const bool other = agentName ? (!c.name || *c.name != *agentName) : c.agent != i;
                if (other && (!best || c.left > best->left)) best = &c;
            }

            const auto* window = string(field(limit, "window"));
            platform::Notification n;
            n.identifier = "limit-" + key;
            n.title = (agentName ? *agentName : std::string("An agent")) + " has " + std::to_string(*left) + "% of its " +
                      (window ? lowerAscii(*window) : std::string()) + " limit left";
            n.body = best ? (best->name ? *best->name : std::string("Another agent")) + " has " +
                                std::to_string(best->left) + "% left if you want to hand off."
                          : std::string("Tarnwick will show it on Now.");
            n.category = "limit";
            n.actions = {{"agents", "Continue with another agent\u2026"}, {"later", "Later"}};
            post(std::move(n));
        }
    }
}

}  // namespace tarnwick
