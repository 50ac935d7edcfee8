#include "server/crash_records.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "launcher/environment.h"

namespace tarnwick {

namespace {

constexpr std::size_t excerptLines = 200;

// The whole log, or the empty text when it is missing, unreadable or not UTF-8.
std::string readLogText() {
    std::ifstream in(serverLog(), std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !isValidUtf8(text)) return {};
    return text;
}

}  // namespace

std::string serverLog() { return record().logDir + "/app-server.log"; }

std::string runningMark() { return record().home + "/app.running"; }

std::string crashDirectory() { return record().home + "/crashes"; }

std::string crashTimestamp(std::chrono::system_clock::time_point at) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
    std::tm utc{};
    if (!gmtime_r(&seconds, &utc)) return {};
    char text[64];
    const auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

std::vector<std::string> logExcerpt(std::string_view log) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto lf = log.find('\n', start);
        if (lf == std::string_view::npos) {
            pieces.push_back(log.substr(start));
            break;
        }
        pieces.push_back(log.substr(start, lf - start));
        start = lf + 1;
    }
    const auto first = pieces.size() > excerptLines ? pieces.size() - excerptLines : 0;
    return {pieces.begin() + static_cast<std::ptrdiff_t>(first), pieces.end()};
}

bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            cp = c & 0x07;
        } else {
            return false;  // a continuation byte out of place, or 0xF8 and above
        }
        if (end - p < length) return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        p += length;
    }
    return true;
}

void recordCrash(std::string_view kind, std::chrono::system_clock::time_point at,
                 std::optional<std::int32_t> exit) {
    std::error_code ec;
    std::filesystem::create_directories(crashDirectory(), ec);

    const auto excerpt = logExcerpt(readLogText());
    const auto stamp = crashTimestamp(at);
    const auto& version = record().appVersion;
    // The log is checked as it is read; a kind or version that is not UTF-8 cannot be
    // written as JSON, and then nothing is written at all.
    if (stamp.empty() || !isValidUtf8(kind) || !isValidUtf8(version)) return;

    nlohmann::json object = {
        {"at", stamp},
        {"kind", std::string(kind)},
        {"version", version},
        {"log", excerpt},
    };
    if (exit) object["exit"] = *exit;
    const auto bytes = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    std::string name = stamp;
    for (auto& c : name) {
        if (c == ':') c = '-';
    }
    std::ofstream out(crashDirectory() + "/" + name + "-" + std::string(kind) + ".json",
                      std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tarnwick
