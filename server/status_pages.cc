#include "server/status_pages.h"

#include <csignal>
#include <cstdio>
#include <vector>

#include "server/utf8.h"

namespace tarnwick {

const std::string_view statusPageHead =
    "<html><head><meta charset=\"utf-8\"><style>\n"
    ":root { color-scheme: light dark; --bg: #fff; --ink: #1a1a1a; --muted: #595959; }\n"
    "@media (prefers-color-scheme: dark) { :root { --bg: #1a1a1a; --ink: #fff; --muted: #999999; } }\n"
    "body { font: 14px -apple-system, system-ui; margin: 40px; color: var(--ink); background: var(--bg); }\n"
    "pre { color: var(--muted); white-space: pre-wrap; }\n"
    "</style></head><body>";

const std::string_view loaderBody =
    "<style>\n"
    "body { margin: 0; height: 100vh; display: grid; place-items: center; animation: in .4s ease-out both; }\n"
    ".mark { display: grid; justify-items: center; gap: 18px; }\n"
    "svg { width: 64px; height: 64px; overflow: visible; }\n"
    ".col { fill: none; stroke: var(--ink); stroke-width: 1.6; stroke-linecap: square; stroke-dasharray: 1; stroke-dashoffset: 1;\n"
    "  animation: draw .7s cubic-bezier(.65,0,.35,1) forwards; }\n"
    ".col.r { animation-delay: .35s; }\n"
    ".card { fill: #0072c6; transform-box: fill-box; transform-origin: bottom; transform: scaleY(0);\n"
    "  animation: rise .55s cubic-bezier(.2,.8,.2,1) 1s forwards, breathe 2.4s ease-in-out 1.6s infinite; }\n"
    "p { margin: 0; font-size: 13px; letter-spacing: .01em; color: var(--muted); opacity: 0; animation: in .5s ease-out 1.2s forwards; }\n"
    "@keyframes draw { to { stroke-dashoffset: 0; } }\n"
    "@keyframes rise { to { transform: scaleY(1); } }\n"
    "@keyframes breathe { 0%, 100% { transform: scaleY(1); } 50% { transform: scaleY(.55); } }\n"
    "@keyframes in { from { opacity: 0; } to { opacity: 1; } }\n"
    "@media (prefers-reduced-motion: reduce) {\n"
    "  *, .col, .card, p { animation: none !important; stroke-dashoffset: 0; transform: none; opacity: 1; }\n"
    "}\n"
    "</style>\n"
    "<div class=\"mark\" role=\"status\">\n"
    "  <svg viewBox=\"0 0 24 24\" aria-hidden=\"true\">\n"
    "    <rect class=\"card\" x=\"15\" y=\"4\" width=\"6\" height=\"9\"/>\n"
    "    <path class=\"col\" pathLength=\"1\" d=\"M2 3h8v18H2z\"/>\n"
    "    <path class=\"col r\" pathLength=\"1\" d=\"M14 3h8v11h-8z\"/>\n"
    "  </svg>\n"
    "  <p>Starting Tarnwick</p>\n"
    "</div>";

std::string esc(std::string_view text) {
    // One pass gives the same result as replacing "&" first and then "<" and ">": the
    // entities made here are never looked at again.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string statusPage(std::string_view body) {
    std::string page;
    page.reserve(statusPageHead.size() + body.size() + 14);
    page += statusPageHead;
    page += body;
    page += "</body></html>";
    return page;
}

std::string damagedBundleBody(std::string_view reason) {
    return "<h2>Tarnwick.app is damaged</h2><p>Tarnwick.app is damaged or has been modified (" +
           esc(reason) + ").\nReinstall Tarnwick.</p>";
}

std::string notStartedBody(std::int64_t port, std::string_view logPath, std::string_view logTail,
                           const std::optional<std::string>& cause, std::string_view reloadKey) {
    std::string body = "<h2>Tarnwick didn't start</h2><p>The server didn't answer on port " +
                       std::to_string(port) + " within 15 seconds.\n";
    // The waiting sentence alone would blame a wait that never happened.
    if (cause) body += esc(*cause) + "\n";
    body += "Press " + esc(reloadKey) + " to try again. Log: " + esc(logPath) + "</p><pre>" +
            esc(logTail) + "</pre>";
    return body;
}

std::string portHoldersSentence(std::int64_t port, const std::vector<platform::SocketHolder>& holders) {
    const std::string p = std::to_string(port);
    if (holders.empty()) return "The program on port " + p + " is a program that could not be identified.";
    std::string names;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        if (i > 0) names += i + 1 == holders.size() ? " and " : ", ";
        const std::string& name = holders[i].name.empty() ? std::string("a program without a name") : holders[i].name;
        names += name + " (process " + std::to_string(holders[i].pid) + ")";
    }
    return (holders.size() == 1 ? "The program on port " + p + " is " : "The programs on port " + p + " are ") + names + ".";
}

std::string portInUseBody(std::int64_t port, std::string_view reloadKey, const std::optional<std::string>& otherUser,
                          const std::optional<std::vector<platform::SocketHolder>>& ownHolders) {
    const std::string p = std::to_string(port);
    std::string body = "<h2>Something else is using port " + p +
                       "</h2><p>Tarnwick won't send its access token to a program it doesn't\n"
                       "recognise. Quit whatever is listening on port " +
                       p + ", then press " + esc(reloadKey) + ".</p>";
    // The user cannot quit another account's program, but can tell whom to ask, or move
    // Tarnwick to another port.
    if (otherUser) {
        body += "<p>The program on port " + p + " belongs to another user of this computer: " + esc(*otherUser) +
                ".</p>";
    }
    // A program of the user's own: which one, so it can be found and quit.
    if (ownHolders) body += "<p>" + esc(portHoldersSentence(port, *ownHolders)) + "</p>";
    return body;
}

std::string webProcessLostBody(std::string_view reloadKey) {
    return "<h2>Tarnwick's window stopped working</h2><p>The part of Tarnwick that shows its pages "
           "ended unexpectedly twice within a minute.\nPress " +
           esc(reloadKey) + " to try again.</p>";
}

std::string signalName(int signal) {
    // The names are the same everywhere; the numbers are not, so they come from the
    // system's own header.
    static constexpr struct {
        int number;
        const char* name;
    } names[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"},
        {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
        {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
        {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGSYS, "SIGSYS"},
    };
    for (const auto& n : names) {
        if (n.number == signal) return n.name;
    }
    return "signal " + std::to_string(signal);
}

std::optional<std::string> startFailureCause(const std::optional<std::string>& launchError,
                                             platform::Termination ended) {
    using Kind = platform::Termination::Kind;
    if (launchError) {
        return "The server could not be started: " + (launchError->empty() ? std::string("unknown error") : *launchError) + ".";
    }
    switch (ended.kind) {
        case Kind::Exited: return "The server exited with status " + std::to_string(ended.code) + ".";
        case Kind::Signalled: return "The server was stopped by signal " + signalName(ended.code) + ".";
        case Kind::Running:
        case Kind::Lost: break;
    }
    return std::nullopt;
}

// ---- UTF-8 ----------------------------------------------------------------------------

namespace {

// Code points that attach to the one before them instead of starting a character of
// their own.
bool extendsPrevious(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F)      // combining diacritical marks
           || (c >= 0x0483 && c <= 0x0489)   // Cyrillic combining marks
           || (c >= 0x0591 && c <= 0x05BD)   // Hebrew points
           || (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F)  // Arabic marks
           || (c >= 0x1AB0 && c <= 0x1AFF)   // combining diacritical marks extended
           || (c >= 0x1DC0 && c <= 0x1DFF)   // combining diacritical marks supplement
           || c == 0x200C || c == 0x200D     // zero-width non-joiner and joiner
           || (c >= 0x20D0 && c <= 0x20FF)   // combining marks for symbols
           || (c >= 0xFE00 && c <= 0xFE0F)   // variation selectors
           || (c >= 0xFE20 && c <= 0xFE2F)   // combining half marks
           || (c >= 0x1F3FB && c <= 0x1F3FF) // skin-tone modifiers
           || (c >= 0xE0020 && c <= 0xE007F) // tag characters of flag sequences
           || (c >= 0xE0100 && c <= 0xE01EF);// variation selectors supplement
}

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

// What counts as one character here approximates Unicode's extended grapheme clusters:
// a code point together with the combining marks, joiners, variation selectors, skin-tone
// modifiers and tags that follow it; a joiner also pulls in the code point after it, so an
// emoji sequence stays whole; two regional indicators form one flag; CR LF is one. Hangul
// syllables spelt in jamo, Indic conjuncts and spacing marks outside the ranges above are
// counted per code point, which can only make the tail a few characters shorter.
std::string_view lastCharacters(std::string_view text, std::size_t count) {
    if (count == 0) return text.substr(text.size());
    std::vector<std::size_t> starts;
    std::size_t i = 0;
    char32_t previous = 0;
    bool joinNext = false;
    bool openFlag = false;  // the last character is a lone regional indicator
    while (i < text.size()) {
        const std::size_t at = i;
        const char32_t c = decodeUtf8At(text, i);
        bool startsNew = true;
        if (starts.empty()) {
            startsNew = true;
        } else if (previous == U'\r' && c == U'\n') {
            startsNew = false;
        } else if (joinNext || extendsPrevious(c)) {
            startsNew = false;
        } else if (openFlag && isRegionalIndicator(c)) {
            startsNew = false;
            openFlag = false;
            previous = c;
            joinNext = false;
            continue;
        }
        if (startsNew) {
            starts.push_back(at);
            openFlag = isRegionalIndicator(c);
        }
        joinNext = (c == 0x200D);
        previous = c;
    }
    if (starts.size() <= count) return text;
    return text.substr(starts[starts.size() - count]);
}

std::string logTail(const std::string& path, std::uintmax_t from) {
    // The log only grows; earlier runs' part is skipped rather than read, and of a long run
    // only the end is read.
    const auto log = readUtf8Tail(path, serverLogReadLimit, from);
    if (!log) return "(no log)";
    return std::string(lastCharacters(*log, logTailCharacters));
}

}  // namespace tarnwick
