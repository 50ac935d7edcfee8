/*
 * Turns a service definition into the text of a systemd unit, and tells from a unit's text whether
 * it was made this way. renderUnit checks the definition first, then passes the template through
 * isOurUnit, and only then fills the two placeholders; the command line and the environment lines
 * both get their quoting from quoteForUnit. Rendering and recognition share kRunner, so changing
 * that text also changes which unmarked units are recognised. The functions keep no state between
 * calls and work on strings alone.
 */
#include "platform/gtk/gtk_service_unit.h"

#include <cstdio>

namespace tarnwick::platform::gtk {

namespace {

// isOurUnit spells both placeholders out again as literals, so a new spelling has to be made in
// both places.
constexpr std::string_view kExecStart = "{{ExecStart}}";
constexpr std::string_view kEnvironment = "{{Environment}}";

// ":" turns off systemd's "$" expansion for the whole line, so "$0" and "$@" reach the
// shell, and a "$" in the path reaches it as a "$" inside a quoted argument.
constexpr std::string_view kRunner = ":/bin/sh -c 'exec \"$0\" \"$@\"'";

bool replaceOnce(std::string& text, std::string_view marker, const std::string& with) {
    const auto at = text.find(marker);
    if (at == std::string::npos) return false;
    text.replace(at, marker.size(), with);
    return true;
}

// The length of the UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    // The lead byte fixes the length and gives the top bits of the code point; each following byte
    // adds six more. For C3 A9 the length is 2, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    // C0 and C1 are left out because they could only begin overlong forms, so the overlong test
    // below needs to look at lengths 3 and 4 alone. The index must lie inside the string.
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void appendHex(std::string& out, unsigned char u) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
    out += escaped;
}

// quoteForUnit would write a NUL as \x00 instead of refusing it, so renderUnit has to ask this
// first.
bool carriable(std::string_view value) { return value.find('\0') == std::string_view::npos; }

bool isUtf8(std::string_view value) {
    for (std::size_t i = 0; i < value.size();) {
        const std::size_t length = utf8Length(value, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace

std::string quoteForUnit(std::string_view value) {
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size();) {
        const char c = value[i];
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
            ++i;
        } else if (c == '%') {
            out += "%%";
            ++i;
        } else if (u < 0x20 || u == 0x7F) {
            // This case has to come before the UTF-8 test, which accepts control characters as
            // one-byte sequences.
            appendHex(out, u);
            ++i;
        } else if (const std::size_t length = utf8Length(value, i); length == 0) {
            // Just the one bad byte is escaped and the scan resumes right after it, so valid text
            // behind a stray or cut-off byte is still copied as it is.
            appendHex(out, u);
            ++i;
        } else {
            out.append(value.substr(i, length));
            i += length;
        }
    }
    out += '"';
    return out;
}

bool isOurUnit(std::string_view text) {
    // The keys the template has had in each section since it was first shipped.
    static constexpr std::string_view unitKeys[] = {"Description", "StartLimitIntervalSec", "StartLimitBurst"};
    static constexpr std::string_view serviceKeys[] = {"Type", "ExecStart", "Environment", "Restart", "RestartSec",
                                                       "RestartPreventExitStatus"};
    static constexpr std::string_view installKeys[] = {"WantedBy"};
    const std::string runner = "ExecStart=" + std::string(kRunner) + " ";

    std::string_view section;
    // The marker alone settles the answer; the other three matter for a unit without it, where one
    // foreign line overrules both matches.
    bool marker = false, description = false, execStart = false, foreign = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            section = line;
            continue;
        }
        const auto eq = line.find('=');
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        if (section == "[Unit]" && key == unitMarkerKey && eq != std::string_view::npos) marker = true;
        // The template's own placeholders count as the lines they become.
        if (line == "{{ExecStart}}") {
            execStart = true;
            continue;
        }
        if (line == "{{Environment}}") continue;
        // Before the first header, or in a section not named below, the count stays 0 and so every
        // key there is foreign.
        const std::string_view* known = nullptr;
        std::size_t count = 0;
        if (section == "[Unit]") {
            known = unitKeys;
            count = std::size(unitKeys);
        } else if (section == "[Service]") {
            known = serviceKeys;
            count = std::size(serviceKeys);
        } else if (section == "[Install]") {
            known = installKeys;
            count = std::size(installKeys);
        }
        bool listed = false;
        for (std::size_t i = 0; i < count; ++i) listed = listed || known[i] == key;
        if (eq == std::string_view::npos || (!listed && !(section == "[Unit]" && key == unitMarkerKey))) foreign = true;
        if (section == "[Unit]" && line == "Description=Tarnwick server") description = true;
        // The line itself is compared, not the split key and value, so spaces around the "=" keep
        // an unmarked unit from matching.
        if (section == "[Service]" && key == "ExecStart") execStart = execStart || line.starts_with(runner);
    }
    return marker || (description && execStart && !foreign);
}

std::string execStartLine(const ServiceDefinition& definition) {
    // The path /opt/a with the argument "b c" ends the line with "/opt/a" "b c": the shell sees
    // the path as $0 and the rest as $@, and exec puts the program in the shell's place, so no
    // shell stays behind as its parent.
    std::string exec = "ExecStart=" + std::string(kRunner) + " " + quoteForUnit(definition.program);
    for (const auto& argument : definition.arguments) exec += " " + quoteForUnit(argument);
    return exec;
}

std::optional<std::string> renderUnit(std::string_view unitTemplate, const ServiceDefinition& definition) {
    // The empty test must come first, as front() needs a character. The leading slash matters to
    // the shell too: exec looks up a name without a slash in PATH.
    if (definition.program.empty() || definition.program.front() != '/' || !carriable(definition.program)) {
        return std::nullopt;
    }
    for (const auto& argument : definition.arguments) {
        if (!carriable(argument)) return std::nullopt;
    }
    std::string environment;
    for (const auto& [name, value] : definition.environment) {
        // systemd drops an assignment whose value is not UTF-8, and the server would then run
        // without it: such a value is refused here instead.
        if (name.empty() || name.find('=') != std::string::npos || !carriable(name) || !carriable(value) ||
            !isUtf8(name) || !isUtf8(value)) {
            return std::nullopt;
        }
        if (!environment.empty()) environment += '\n';
        // Name and value are quoted as one word: A with the value "b c" becomes Environment="A=b
        // c", and the space does not start a second assignment.
        environment += "Environment=" + quoteForUnit(name + "=" + value);
    }
    // Without its marker the unit, once written, could not be told from the user's own.
    if (!isOurUnit(unitTemplate)) return std::nullopt;
    std::string unit(unitTemplate);
    // The marker is enough for isOurUnit, so a template can get this far without its placeholders;
    // a half-filled copy is dropped.
    if (!replaceOnce(unit, kExecStart, execStartLine(definition)) || !replaceOnce(unit, kEnvironment, environment)) {
        return std::nullopt;
    }
    return unit;
}

std::string unitObjectPath(const std::string& unit) {
    std::string path = "/org/freedesktop/systemd1/unit/";
    // No other name gives a bare "_", since an escape always has two digits after it.
    if (unit.empty()) return path + "_";
    for (const char c : unit) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            path += c;
        } else {
            // The underscore is escaped as well, so different names never share a path: a-1
            // becomes a_2d1 and a_1 becomes a_5f1. The buffer holds exactly "_", two digits and
            // the NUL; without the cast a negative char would print as eight digits and be cut.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "_%02x", static_cast<unsigned char>(c));
            path += escaped;
        }
    }
    return path;
}

}  // namespace tarnwick::platform::gtk
