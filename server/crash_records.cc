#include "server/crash_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "launcher/environment.h"
#include "server/utf8.h"

namespace tarnwick {

namespace {

constexpr std::size_t excerptLines = 200;

// Writes a temporary file beside `path` and renames it over `path` only once every byte is
// written, so a full disk leaves no half a record that would read as broken JSON later.
void writeWhole(const std::string& path, std::string_view bytes) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return;
    bool ok = ::fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            ok = false;
        }
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

// The whole log, or the empty text when it is missing, unreadable or not UTF-8.
std::string readLogText() { return readUtf8File(serverLog()).value_or(std::string()); }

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
    writeWhole(crashDirectory() + "/" + name + "-" + std::string(kind) + ".json", bytes);
}

}  // namespace tarnwick
