#pragma once
// The sessions poller's reading of an answer, written against the whole tree the API client
// builds: what the sessions reader must give for the same body. Shared by the reader's tests
// and its fuzz target.

#include <optional>
#include <string>
#include <string_view>

#include "menubar/json_fields.h"
#include "menubar/menu_bar.h"
#include "menubar/sessions_reader.h"

namespace tarnwick::test {

inline std::optional<SessionsAnswer> sessionsFromTree(std::string_view body) {
    using namespace fields;
    const auto value = parseApiBody(body);
    if (!value) return std::nullopt;
    const Json* sessions = arrayOfObjects(field(*value, "sessions"));
    if (!sessions) return std::nullopt;
    auto text = [](const Json* v) { return string(v) ? std::optional<std::string>(*string(v)) : std::nullopt; };
    SessionsAnswer answer;
    for (const auto& s : *sessions) {
        const auto* state = string(field(s, "state"));
        const Json* approval = object(field(s, "approval"));
        if (!state || *state != "permission" || !approval) continue;
        const Json* ticket = object(field(s, "ticket"));
        answer.waiting.push_back({
            .approvalId = integer(field(approval, "id")),
            .summary = text(field(approval, "summary")),
            .provider = text(field(s, "provider")),
            .project = text(field(s, "project")),
            .cwd = text(field(s, "cwd")),
            .activity = MenuBar::date(field(s, "activity_at")),
            .ticketTitle = text(field(ticket, "title")),
            .ticketId = text(field(ticket, "id")),
        });
    }
    return answer;
}

}  // namespace tarnwick::test
