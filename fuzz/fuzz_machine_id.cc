// The machine identifier's three sources, chosen by the first byte:
// - /etc/machine-id contents: the value is the contents trimmed, never empty, and a part
//   of the contents;
// - captured ioreg output: the value is what a plain reading of the pattern finds (the
//   first "IOPlatformUUID" key followed by optional white space, "=", optional white space
//   and a quoted value), and nothing when the output is not UTF-8;
// - the environment value: reused only as 64 lower-case hexadecimal digits, equal to the
//   value trimmed and lowered; otherwise the identifier is computed, and is 64 lower-case
//   hexadecimal digits too.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "launcher/machine_id.h"
#include "platform/gtk/host_linux.h"
#include "server/utf8.h"

using namespace tarnwick;

namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// What a machine-id file is trimmed of.
bool isFileSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isLowerHex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (const char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The pattern read by hand: the leftmost place where the key, the "=" and a quoted value
// follow one another.
std::optional<std::string> referenceUuid(std::string_view text) {
    if (!isValidUtf8(text)) return std::nullopt;
    const std::string_view key = "\"IOPlatformUUID\"";
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        std::size_t i = at + key.size();
        while (i < text.size() && isAsciiSpace(text[i])) ++i;
        if (i >= text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && isAsciiSpace(text[i])) ++i;
        if (i >= text.size() || text[i] != '"') continue;
        const std::size_t start = ++i;
        const std::size_t end = text.find('"', start);
        if (end == std::string_view::npos || end == start) continue;
        return std::string(text.substr(start, end - start));
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        const auto value = platform::machineIdFromFile(text);
        if (!value) break;
        FUZZ_CHECK(!value->empty());
        FUZZ_CHECK(!isFileSpace(value->front()) && !isFileSpace(value->back()));
        FUZZ_CHECK(text.find(*value) != std::string_view::npos);
        FUZZ_CHECK(isLowerHex64(machineIdFromSource(*value)));
        break;
    }
    case 1: {
        const auto value = platformUuidFromIoreg(text);
        FUZZ_CHECK(value == referenceUuid(text));
        break;
    }
    case 2: {
        EnvironmentMap env{{"TARNWICK_MACHINE_ID", std::string(text)}};
        const auto reused = reusableMachineId(env);
        std::string_view trimmed = text;
        while (!trimmed.empty() && isAsciiSpace(trimmed.front())) trimmed.remove_prefix(1);
        while (!trimmed.empty() && isAsciiSpace(trimmed.back())) trimmed.remove_suffix(1);
        std::string lowered(trimmed);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (reused) {
            FUZZ_CHECK(isLowerHex64(*reused));
            FUZZ_CHECK(*reused == lowered);
        } else {
            FUZZ_CHECK(!isLowerHex64(lowered));
        }
        break;
    }
    }
    return 0;
}
