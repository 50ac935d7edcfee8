/*
 * Checks what the page posts and carries out its commands. acceptMessage lets through only
 * messages from the server's own origin and turns them into a BridgeCall, which App::dispatch
 * matches by command word and answers through the reply function. The origin tests and the
 * "localhost" rewrite share one strict URL parser, and navigation uses them as well. Small
 * functions turn loosely typed arguments and panel results into usable values, or into nothing.
 */
#include "desktop/page_bridge.h"

#include <algorithm>

#include "desktop/app.h"
#include "launcher/environment.h"
#include "platform/workspace.h"

namespace tarnwick {

namespace {

// The pieces of an "http" URL with an explicit port that isOwnOrigin and numericTwin look at.
struct HttpAddress {
    // Both views point into the URL that was parsed, so an HttpAddress must not outlive that text.
    std::string_view host;
    std::int64_t port = 0;
    std::string_view rest;  // from the path on ("/", "?", "#" or nothing)
};

std::optional<HttpAddress> httpAddress(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(0, colon) != "http") return std::nullopt;

    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;  // no authority, so no host
    rest.remove_prefix(2);
    // With no path, query or fragment the search gives npos, and min turns that into the end of
    // the text.
    const auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }

    // A bracketed IPv6 literal is never one of ours, whatever its port.
    const auto portColon = authority.rfind(':');
    // An address without a written port is refused, not taken as port 80. For "[::1]" the last
    // colon lies inside the brackets, and "1]" then fails the digit test.
    if (portColon == std::string_view::npos) return std::nullopt;
    const std::string_view portText = authority.substr(portColon + 1);
    // Ten digits are at most 9999999999, which fits in 64 bits, so the sum below cannot overflow.
    if (portText.empty() || portText.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : portText) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return HttpAddress{authority.substr(0, portColon), value, rest.substr(authorityEnd)};
}

// Folds only A to Z and so does not depend on the locale. The length must match too, which keeps
// out "localhost.example".
bool isLocalhostName(std::string_view host) {
    static constexpr std::string_view name = "localhost";
    if (host.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = host[i] >= 'A' && host[i] <= 'Z' ? static_cast<char>(host[i] - 'A' + 'a') : host[i];
        if (c != name[i]) return false;
    }
    return true;
}

}  // namespace

// The host is compared as text, so other spellings of the loopback address, such as "127.1", do
// not count.
bool isOwnOrigin(std::string_view url, std::int64_t port) {
    const auto address = httpAddress(url);
    return address && address->host == "127.0.0.1" && address->port == port;
}

std::optional<std::string> numericTwin(std::string_view url, std::int64_t port) {
    const auto address = httpAddress(url);
    if (!address || !isLocalhostName(address->host) || address->port != port) return std::nullopt;
    std::string twin = "http://127.0.0.1:" + std::to_string(port);
    // An address that ends at its port names the root, as it did before.
    twin += address->rest.empty() ? std::string_view("/") : address->rest;
    return twin;
}

std::optional<std::string> numericTwin(std::string_view url) { return numericTwin(url, record().port); }

bool isOwnOrigin(std::string_view url) { return isOwnOrigin(url, record().port); }

std::optional<BridgeCall> acceptMessage(const platform::ScriptMessage& message) {
    // Checked before the body is read, so nothing from a foreign frame gets parsed.
    if (!message.senderUrl || !isOwnOrigin(*message.senderUrl)) return std::nullopt;

    // With exceptions off, malformed JSON gives a discarded value, which is not an object and is
    // refused by the next test.
    auto body = nlohmann::json::parse(message.bodyJson, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return std::nullopt;
    const auto cmd = body.find("cmd");
    if (cmd == body.end() || !cmd->is_string()) return std::nullopt;

    BridgeCall call;
    call.cmd = cmd->get<std::string>();
    // A missing argument is no error; each command decides what to make of it.
    if (const auto arg = body.find("arg"); arg != body.end()) call.arg = std::move(*arg);
    return call;
}

namespace {

// The first field carries the result as JSON text. The second is for an error, as in the last
// branch of dispatch, and stays empty here.
platform::ScriptReply valueReply(const nlohmann::json& value) {
    // Replacing what is not UTF-8 keeps dump() from throwing; every text here is UTF-8
    // already, so nothing is expected to be replaced.
    return {value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt};
}

}  // namespace

std::optional<std::string> chosenFolder(const std::optional<std::vector<std::string>>& paths) {
    if (!paths || paths->empty() || paths->front().empty()) return std::nullopt;
    // Only the first path counts. Trailing slashes go, so "/a/b//" becomes "/a/b", while the root
    // "/" stays whole.
    std::string path = paths->front();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::optional<std::string> revealTarget(const nlohmann::json& arg) {
    if (!arg.is_string()) return std::nullopt;
    auto path = arg.get<std::string>();
    // No file-system name holds a NUL; a path cut short at it would name another file.
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

// Only a JSON true switches it on; 1, "true" or null all count as false.
bool backgroundArgument(const nlohmann::json& arg) { return arg.is_boolean() && arg.get<bool>(); }

Task<std::optional<std::vector<std::string>>> App::openPanel(platform::OpenPanel panel) {
    auto self = shared_from_this();
    // Held until the coroutine returns, so the next panel has to wait until this one has been
    // answered.
    const auto turn = co_await panels.enter();
    using Paths = std::optional<std::vector<std::string>>;
    std::function<void(std::function<void(Paths)>)> show = [panel](std::function<void(Paths)> done) {
        platform::workspace().runOpenPanel(panel, std::move(done));
    };
    co_return co_await fromCallback<Paths>(std::move(show));
}

// The call and the reply are taken by value and live in the coroutine's frame, which keeps cmd and
// the captured references valid across each co_await.
Task<void> App::dispatch(BridgeCall call, platform::ReplyFunction reply) {
    auto self = shared_from_this();
    const std::string& cmd = call.cmd;
    if (cmd == "background") {
        reply(valueReply(backgroundState()));
    } else if (cmd == "setBackground") {
        // Refers to the reply in this frame, so the answer must not be used after setBackground
        // has finished. The same holds for restore.
        Answer answer = [&reply](nlohmann::json state) { reply(valueReply(state)); };
        co_await setBackground(backgroundArgument(call.arg), std::move(answer));
    } else if (cmd == "chooseFolder") {
        platform::OpenPanel panel;
        panel.chooseDirectories = true;
        panel.createDirectories = true;
        const auto paths = co_await openPanel(panel);
        if (const auto folder = chosenFolder(paths)) {
            reply(valueReply(*folder));
        } else {
            // No folder was chosen: neither a value nor an error is sent.
            reply({});
        }
    } else if (cmd == "reveal") {
        // An argument that names no usable path reveals nothing, yet the page still gets its
        // reply.
        if (const auto path = revealTarget(call.arg)) platform::workspace().revealPath(*path);
        reply({});
    } else if (cmd == "openLoginItems") {
        service->openSettings();
        reply({});
    } else if (cmd == "restore") {
        Answer answer = [&reply](nlohmann::json result) { reply(valueReply(result)); };
        co_await restore(std::move(answer));
    } else {
        reply({std::nullopt, std::string(unknownCommandError) + cmd});
    }
}

}  // namespace tarnwick
