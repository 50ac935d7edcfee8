// A strict JSON reader that builds nlohmann values. nlohmann's own parser spends most of its
// time in a lexer that copies every character for its error messages; a sessions answer of a
// thousand sessions took it several milliseconds, most of one poll's budget. This one reads
// the same language (RFC 8259: UTF-8 only, no comments, no trailing commas) into the same
// values (a number without fraction or exponent is an unsigned integer when it is not
// negative, a signed one when it is, a float when it fits neither; a repeated key keeps its
// last value), and stops at a nesting limit instead of after it.

#include "menubar/json_reader.h"

#include <string>

#include "menubar/json_scanner.h"

namespace tarnwick {

namespace {

class Reader {
public:
    Reader(std::string_view text, std::size_t maxDepth) : s_(text), maxDepth_(maxDepth) {}

    bool document(Json& out) {
        s_.skipByteOrderMark();
        s_.skipSpace();
        if (!value(out, 0)) return false;
        s_.skipSpace();
        return s_.atEnd();
    }

private:
    bool value(Json& out, std::size_t depth) {
        if (s_.atEnd()) return false;
        switch (s_.peek()) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!s_.string(&s)) return false;
                out = std::move(s);
                return true;
            }
            case 't':
                out = true;
                return s_.literal("true");
            case 'f':
                out = false;
                return s_.literal("false");
            case 'n':
                out = nullptr;
                return s_.literal("null");
            default: {
                json::Number n;
                if (!s_.number(n)) return false;
                switch (n.kind) {
                    case json::Number::Kind::Unsigned: out = n.u; break;
                    case json::Number::Kind::Signed: out = n.i; break;
                    case json::Number::Kind::Float: out = n.d; break;
                }
                return true;
            }
        }
    }

    bool object(Json& out, std::size_t depth) {
        if (depth > maxDepth_) return false;
        s_.take('{');
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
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
            if (!value(members[key], depth)) return false;
            s_.skipSpace();
            if (s_.take('}')) return true;
            if (!s_.take(',')) return false;
            s_.skipSpace();
        }
    }

    bool array(Json& out, std::size_t depth) {
        if (depth > maxDepth_) return false;
        s_.take('[');
        out = Json::array();
        auto& elements = out.get_ref<Json::array_t&>();
        s_.skipSpace();
        if (s_.take(']')) return true;
        for (;;) {
            elements.emplace_back();
            if (!value(elements.back(), depth)) return false;
            s_.skipSpace();
            if (s_.take(']')) return true;
            if (!s_.take(',')) return false;
            s_.skipSpace();
        }
    }

    json::Scanner s_;
    std::size_t maxDepth_;
};

}  // namespace

// Scalars at the top level are accepted too; parseApiBody narrows that to objects and arrays. The
// result holds its own copies of all strings, so `text` may go away afterwards.
std::optional<Json> readJson(std::string_view text, std::size_t maxDepth) {
    Json value;
    if (!Reader(text, maxDepth).document(value)) return std::nullopt;
    return value;
}

}  // namespace tarnwick
