/*
 * Puts the page script together from three pieces: a fixed head, the version as a quoted literal,
 * and a fixed tail. The head stops right after "version: " and the tail opens with the comma that
 * follows the value, so the three only form valid JavaScript in this order with exactly one
 * expression between them. The version is the only text that varies, and javaScriptStringLiteral
 * makes it a single literal.
 */
#include "desktop/bridge_script.h"

#include <cstdio>

namespace tarnwick {

const std::string_view bridgeScriptHead =
    "(() => {\n"
    "  document.documentElement.classList.add(\"is-desktop\");\n"
    "  const h = window.webkit.messageHandlers.tarnwick;\n"
    "  const call = (cmd, arg) => h.postMessage({ cmd, arg: arg === undefined ? null : arg });\n"
    "  window.tarnwickDesktop = Object.freeze({\n"
    "    version: ";

// reveal and openLoginItems have braces around their call, so the page gets no result from them;
// the others return what postMessage gives back.
const std::string_view bridgeScriptTail =
    ",\n"
    "    desktop: true,\n"
    "    background: () => call(\"background\"),\n"
    "    setBackground: (on) => call(\"setBackground\", !!on),\n"
    "    chooseFolder: () => call(\"chooseFolder\"),\n"
    "    reveal: (path) => { call(\"reveal\", String(path)); },\n"
    "    openLoginItems: () => { call(\"openLoginItems\"); },\n"
    "    restore: () => call(\"restore\"),\n"
    "  });\n"
    "})();";

std::string javaScriptStringLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Read as unsigned, since a byte of 0x80 or more could be negative as a char and would
        // pass for a control character below.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0':
            // Before a digit "\0" would read as an octal escape of another character.
            if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
                out += "\\u{0}";
            } else {
                out += "\\0";
            }
            break;
        default:
            // The remaining ASCII control characters; bytes of other characters pass as
            // they are, which a string literal allows.
            if (u < 0x20 || u == 0x7F) {
                char code[16];
                std::snprintf(code, sizeof code, "\\u{%x}", u);
                out += code;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string bridgeScript(std::string_view appVersion) {
    std::string script;
    script += bridgeScriptHead;
    script += javaScriptStringLiteral(appVersion);
    script += bridgeScriptTail;
    return script;
}

}  // namespace tarnwick
