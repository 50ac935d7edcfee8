// The launch environment's outside values: TARNWICK_PORT, the process environment as an
// environ array, and the launch arguments, all of the fuzzer's choosing.
//
// Properties beyond "no crash":
// - the port is always a usable TCP port, and it is the number written when the text is
//   a whole base-10 number from 1 to 65535 (an optional sign, digits, nothing else);
// - of two entries with one name the first counts, and an entry without "=" is ignored;
// - the arguments kept are those a plain reading of the filter keeps, none of them begins
//   with "-psn_", "-NS" or "-Apple", and command mode is chosen exactly when any are kept.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "launcher/environment.h"

using namespace tarnwick;

namespace {

// The port as a plain reading of the rule: sign, digits, in range.
std::int64_t referencePort(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return 4747;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 4747;
        value = value * 10 + (text[i] - '0');
        if (value > 65535) value = 65536;  // out of range whatever follows
    }
    if (negative || value < 1 || value > 65535) return 4747;
    return value;
}

bool platformArgument(const std::string& a) {
    return a.starts_with("-psn_") || a.starts_with("-NS") || a.starts_with("-Apple");
}

// The filter as its rule reads: "-psn_..." goes; "-NS..." and "-Apple..." go together with
// a next argument that does not begin with "-"; everything else stays.
std::vector<std::string> referenceFilter(const std::vector<std::string>& raw) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::string& a = raw[i];
        if (a.starts_with("-psn_")) continue;
        if (a.starts_with("-NS") || a.starts_with("-Apple")) {
            if (i + 1 < raw.size() && !raw[i + 1].starts_with("-")) ++i;
            continue;
        }
        kept.push_back(a);
    }
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string portText = in.ConsumeRandomLengthString(32);
    const auto port = portFromEnvironment({{"TARNWICK_PORT", portText}});
    FUZZ_CHECK(port >= 1 && port <= 65535);
    FUZZ_CHECK(port == referencePort(portText));

    std::vector<std::string> entries;
    const int count = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < count; ++i) entries.push_back(in.ConsumeRandomLengthString(24));
    std::vector<char*> environ;
    for (auto& e : entries) environ.push_back(e.data());
    environ.push_back(nullptr);
    const auto env = snapshotEnvironment(environ.data());
    for (const auto& e : entries) {
        const std::string text(e.c_str());  // as the process sees it: up to the first NUL
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = text.substr(0, eq);
        const auto it = env.find(name);
        FUZZ_CHECK(it != env.end());
        // The first entry with this name counts.
        for (const auto& first : entries) {
            const std::string f(first.c_str());
            if (f.compare(0, name.size() + 1, name + "=") == 0) {
                FUZZ_CHECK(it->second == f.substr(eq + 1));
                break;
            }
        }
    }

    std::vector<std::string> raw;
    const int args = in.ConsumeIntegralInRange(0, 10);
    static const char* const prefixes[] = {"", "-psn_", "-NS", "-Apple", "-", "--"};
    for (int i = 0; i < args; ++i) {
        raw.push_back(std::string(prefixes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(prefixes) - 1)]) +
                      in.ConsumeRandomLengthString(12));
    }
    const auto kept = filterArguments(raw);
    FUZZ_CHECK(kept == referenceFilter(raw));
    for (const auto& a : kept) FUZZ_CHECK(!platformArgument(a));
    FUZZ_CHECK((chooseMode(kept, {}) == LaunchMode::Command) == !kept.empty());
    return 0;
}
