// Reads a sessions answer the way readJson would, byte for byte the same language and limits,
// but keeps only what the poller decides on. Every value is still read and checked (a text
// the API client would refuse gives nothing here either); values of no interest are stepped
// over, and the fields of interest are read into one reused record, copied out only for a
// session that waits. A repeated key takes its last value, as in the tree the API client
// builds: each occurrence sets its field again, an object's fields start afresh with it.

#include "menubar/sessions_reader.h"

#include <limits>

#include "menubar/json_scanner.h"
#include "menubar/menu_bar.h"

namespace tarnwick {

namespace {

// A string field of the record in use, its buffer kept from one session to the next.
struct Text {
    bool present = false;
    std::string text;

    std::optional<std::string> value() const { return present ? std::optional<std::string>(text) : std::nullopt; }
};

struct Scratch {
    Text state;
    bool approval = false;  // "approval" is an object
    std::optional<std::int64_t> approvalId;
    Text summary, provider, project, cwd, activityAt;
    Text ticketTitle, ticketId;  // set only while "ticket" is an object

    void clear() {
        for (Text* t : {&state, &summary, &provider, &project, &cwd, &activityAt, &ticketTitle, &ticketId}) t->present = false;
        approval = false;
        approvalId.reset();
    }
};

class SessionsReader {
public:
    explicit SessionsReader(std::string_view body) : s_(body) {}

    std::optional<SessionsAnswer> document() {
        s_.skipByteOrderMark();
        s_.skipSpace();
        // An array or a scalar at the top is no sessions answer, whatever follows.
        if (s_.atEnd() || s_.peek() != '{') return std::nullopt;
        std::optional<SessionsAnswer> answer;
        const bool read = members(1, [&](const std::string& key, std::size_t depth) {
            return key == "sessions" ? sessions(depth, answer) : skip(depth);
        });
        if (!read) return std::nullopt;
        s_.skipSpace();
        if (!s_.atEnd()) return std::nullopt;
        return answer;
    }

private:
    // The members of the object that begins here, nested `depth` deep; `member` reads each
    // value, given its key and the object's depth.
    template <typename Member>
    bool members(std::size_t depth, Member&& member) {
        if (depth > maxJsonDepth) return false;
        s_.take('{');
        s_.skipSpace();
        if (s_.take('}')) return true;
        std::string key;
        for (;;) {
            if (s_.atEnd() || s_.peek() != '"') return false;
            key.clear();
            if (!s_.string(&key)) return false;
            s_.skipSpace();
            if (!s_.take(':')) return false;
            s_.skipSpace();
            if (!member(key, depth)) return false;
            s_.skipSpace();
            if (s_.take('}')) return true;
            if (!s_.take(',')) return false;
            s_.skipSpace();
        }
    }

    template <typename Element>
    bool elements(std::size_t depth, Element&& element) {
        if (depth > maxJsonDepth) return false;
        s_.take('[');
        s_.skipSpace();
        if (s_.take(']')) return true;
        for (;;) {
            if (!element(depth)) return false;
            s_.skipSpace();
            if (s_.take(']')) return true;
            if (!s_.take(',')) return false;
            s_.skipSpace();
        }
    }

    // Any value, checked and forgotten; `depth` is that of the array or object holding it.
    bool skip(std::size_t depth) {
        if (s_.atEnd()) return false;
        switch (s_.peek()) {
            case '{': return members(depth + 1, [this](const std::string&, std::size_t d) { return skip(d); });
            case '[': return elements(depth + 1, [this](std::size_t d) { return skip(d); });
            case '"': return s_.string(nullptr);
            case 't': return s_.literal("true");
            case 'f': return s_.literal("false");
            case 'n': return s_.literal("null");
            default: {
                json::Number n;
                return s_.number(n);
            }
        }
    }

    bool isNext(char c) const { return !s_.atEnd() && s_.peek() == c; }

    bool text(std::size_t depth, Text& field) {
        if (!isNext('"')) {
            field.present = false;
            return skip(depth);
        }
        field.present = true;
        field.text.clear();
        return s_.string(&field.text);
    }

    bool integer(std::size_t depth, std::optional<std::int64_t>& field) {
        field.reset();
        const bool number = !s_.atEnd() && (s_.peek() == '-' || (s_.peek() >= '0' && s_.peek() <= '9'));
        if (!number) return skip(depth);
        json::Number n;
        if (!s_.number(n)) return false;
        if (n.kind == json::Number::Kind::Signed) field = n.i;
        if (n.kind == json::Number::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            field = static_cast<std::int64_t>(n.u);
        }
        return true;
    }

    bool sessions(std::size_t depth, std::optional<SessionsAnswer>& answer) {
        answer.reset();
        if (!isNext('[')) return skip(depth);
        SessionsAnswer list;
        bool allObjects = true;
        const bool read = elements(depth + 1, [&](std::size_t d) {
            // One element that is not an object spoils the whole list, but the rest of the
            // text must still be read.
            if (!allObjects || !isNext('{')) {
                allObjects = false;
                return skip(d);
            }
            return session(d, list);
        });
        if (!read) return false;
        if (allObjects) answer = std::move(list);
        return true;
    }

    bool session(std::size_t depth, SessionsAnswer& list) {
        Scratch& r = scratch_;
        r.clear();
        const bool read = members(depth + 1, [&](const std::string& key, std::size_t d) {
            if (key == "state") return text(d, r.state);
            if (key == "approval") return approval(d);
            if (key == "provider") return text(d, r.provider);
            if (key == "project") return text(d, r.project);
            if (key == "cwd") return text(d, r.cwd);
            if (key == "activity_at") return text(d, r.activityAt);
            if (key == "ticket") return ticket(d);
            return skip(d);
        });
        if (!read) return false;
        if (!r.state.present || r.state.text != "permission" || !r.approval) return true;
        WaitingSession w;
        w.approvalId = r.approvalId;
        w.summary = r.summary.value();
        w.provider = r.provider.value();
        w.project = r.project.value();
        w.cwd = r.cwd.value();
        if (r.activityAt.present) w.activity = MenuBar::dateOfText(r.activityAt.text);
        w.ticketTitle = r.ticketTitle.value();
        w.ticketId = r.ticketId.value();
        list.waiting.push_back(std::move(w));
        return true;
    }

    bool approval(std::size_t depth) {
        Scratch& r = scratch_;
        r.approvalId.reset();
        r.summary.present = false;
        r.approval = isNext('{');
        if (!r.approval) return skip(depth);
        return members(depth + 1, [&](const std::string& key, std::size_t d) {
            if (key == "id") return integer(d, r.approvalId);
            if (key == "summary") return text(d, r.summary);
            return skip(d);
        });
    }

    bool ticket(std::size_t depth) {
        Scratch& r = scratch_;
        r.ticketTitle.present = false;
        r.ticketId.present = false;
        if (!isNext('{')) return skip(depth);
        return members(depth + 1, [&](const std::string& key, std::size_t d) {
            if (key == "title") return text(d, r.ticketTitle);
            if (key == "id") return text(d, r.ticketId);
            return skip(d);
        });
    }

    json::Scanner s_;
    Scratch scratch_;
};

}  // namespace

std::optional<SessionsAnswer> readSessions(std::string_view body) {
    if (body.size() > maxJsonBody) return std::nullopt;
    return SessionsReader(body).document();
}

}  // namespace tarnwick
