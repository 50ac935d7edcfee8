#include "launcher/machine_id.h"

#include "launcher/sha256.h"
#include "platform/host.h"
#include "server/contract.h"

namespace tarnwick {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t extra = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            if (c == 0xe0) low = 0xa0;
            if (c == 0xed) high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i <= extra; ++i) {
            if (p[i] < 0x80 || p[i] > 0xbf) return false;
        }
        p += extra + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> reusableMachineId(const EnvironmentMap& env) {
    const auto it = env.find(std::string(contract::machineIdVariable));
    if (it == env.end()) return std::nullopt;
    const std::string_view value = trimmed(it->second);
    if (value.size() != 64) return std::nullopt;
    std::string lower(value);
    for (char& c : lower) {
        if (!isHexDigit(c)) return std::nullopt;
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string machineIdFromSource(std::string_view source) {
    std::string text(machineIdPrefix);
    text.append(source);
    return sha256Hex(text);
}

// Read by hand rather than with std::regex, whose matcher recurses once per character and
// ran out of stack on a long value. The same reading: the first "IOPlatformUUID" key that
// is followed by optional white space, "=", optional white space and a double-quoted value
// of one or more characters other than a double quote.
std::optional<std::string> platformUuidFromIoreg(std::string_view output) {
    if (!isValidUtf8(output)) return std::nullopt;
    const auto isBlank = [](char c) { return isSpace(c); };
    constexpr std::string_view key = "\"IOPlatformUUID\"";
    for (auto at = output.find(key); at != std::string_view::npos; at = output.find(key, at + 1)) {
        std::size_t i = at + key.size();
        while (i < output.size() && isBlank(output[i])) ++i;
        if (i >= output.size() || output[i] != '=') continue;
        ++i;
        while (i < output.size() && isBlank(output[i])) ++i;
        if (i >= output.size() || output[i] != '"') continue;
        const std::size_t start = i + 1;
        const std::size_t end = output.find('"', start);
        if (end == std::string_view::npos || end == start) continue;
        return std::string(output.substr(start, end - start));
    }
    return std::nullopt;
}

std::string machineId() {
    if (auto reused = reusableMachineId(record().env)) return *reused;
    // The host name is read first in every case, so it is at hand whenever the hardware
    // source gives nothing.
    const std::string hostName = platform::host().hostName();
    const auto hardware = platform::host().hardwareId();
    return machineIdFromSource(hardware && !hardware->empty() ? *hardware : hostName);
}

}  // namespace tarnwick
