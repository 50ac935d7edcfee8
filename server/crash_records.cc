#include "server/crash_records.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "launcher/environment.h"
#include "launcher/private_files.h"
#include "server/utf8.h"

namespace tarnwick {

namespace {

constexpr std::size_t excerptLines = 200;

// The log's end (far more than the lines a record keeps), or the empty text when it is
// missing, unreadable, not a regular file or not UTF-8.
std::string readLogText() { return readUtf8Tail(serverLog(), serverLogReadLimit).value_or(std::string()); }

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

void recordCrash(std::string_view kind, std::chrono::system_clock::time_point at,
                 std::optional<std::int32_t> exit) {
    // Records quote the server's output, which is nobody else's to read.
    makePrivateFolder(crashDirectory(), ExistingFolder::MakePrivate);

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
    // Written aside and renamed, so a full disk leaves no half a record that would read as
    // broken JSON later.
    replaceFile(crashDirectory() + "/" + name + "-" + std::string(kind) + ".json", bytes, privateFileMode);
}

}  // namespace tarnwick
