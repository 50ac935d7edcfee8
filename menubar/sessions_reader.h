#pragma once
// The sessions answer as the poller decides on it: only the sessions that wait for the user,
// with only the fields it reads. Read on a worker straight from the body, so the main thread
// neither builds nor frees a tree of a thousand sessions' values; it receives a hundred small
// records instead.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// A session whose "state" is "permission" and whose "approval" is an object. Each field is
// nothing when the answer lacks it or has a value of another type there.
struct WaitingSession {
    std::optional<std::int64_t> approvalId;  // "approval" → "id", an integer of 64 signed bits
    std::optional<std::string> summary;      // "approval" → "summary"
    std::optional<std::string> provider;
    std::optional<std::string> project;
    std::optional<std::string> cwd;
    // "activity_at", as MenuBar::date reads it: also nothing for a string it cannot read.
    std::optional<std::chrono::system_clock::time_point> activity;
    std::optional<std::string> ticketTitle;  // "ticket" → "title", when "ticket" is an object
    std::optional<std::string> ticketId;     // "ticket" → "id"

    bool operator==(const WaitingSession&) const = default;
};

struct SessionsAnswer {
    std::vector<WaitingSession> waiting;  // in the server's order

    bool operator==(const SessionsAnswer&) const = default;
};

// The body of a sessions answer. Nothing unless the API client would accept it as JSON (the
// same language, size and nesting limits as parseApiBody, a repeated key taking its last
// value) and it is an object whose "sessions" is an array of objects only.
std::optional<SessionsAnswer> readSessions(std::string_view body);

}  // namespace tarnwick
