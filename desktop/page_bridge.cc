#include "desktop/page_bridge.h"

#include "launcher/environment.h"

namespace tarnwick {

bool isOwnOrigin(std::string_view url, std::int64_t port) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(0, colon) != "http") return false;

    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return false;  // no authority, so no host
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }

    // A bracketed IPv6 literal is neither of the two hosts, whatever its port.
    const auto portColon = authority.rfind(':');
    if (portColon == std::string_view::npos) return false;
    const std::string_view host = authority.substr(0, portColon);
    const std::string_view portText = authority.substr(portColon + 1);
    if (host != "localhost" && host != "127.0.0.1") return false;

    if (portText.empty() || portText.size() > 10) return false;
    std::int64_t value = 0;
    for (const char c : portText) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value == port;
}

bool isOwnOrigin(std::string_view url) { return isOwnOrigin(url, record().port); }

std::optional<BridgeCall> acceptMessage(const platform::ScriptMessage& message) {
    if (!message.senderUrl || !isOwnOrigin(*message.senderUrl)) return std::nullopt;

    auto body = nlohmann::json::parse(message.bodyJson, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return std::nullopt;
    const auto cmd = body.find("cmd");
    if (cmd == body.end() || !cmd->is_string()) return std::nullopt;

    BridgeCall call;
    call.cmd = cmd->get<std::string>();
    if (const auto arg = body.find("arg"); arg != body.end()) call.arg = std::move(*arg);
    return call;
}

}  // namespace tarnwick
