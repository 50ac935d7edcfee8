// The monitor's reading of the server: the one GET both pollers use, the JSON it accepts,
// and the small helpers that turn the server's values into text and times.

#include <algorithm>
#include <array>
#include <charconv>

#include "launcher/environment.h"
#include "launcher/sha256.h"
#include "menubar/json_reader.h"
#include "menubar/menu_bar.h"
#include "platform/http.h"

namespace tarnwick {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t count) {
    if (pos + count > s.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = s[pos + i];
        if (!isDigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[static_cast<std::size_t>(m - 1)];
}

}  // namespace

std::optional<Json> parseApiBody(std::string_view body) {
    if (body.size() > maxJsonBody) return std::nullopt;
    // nlohmann builds, copies and prints values recursively, so a body nested a hundred
    // thousand levels deep would parse and then crash whoever touches it.
    auto value = readJson(body, maxJsonDepth);
    if (!value || (!value->is_object() && !value->is_array())) return std::nullopt;
    return value;
}

std::optional<WallTime> IsoDateFormat::parse(std::string_view s) const {
    std::size_t pos = 0;
    const auto year = digits(s, pos, 4);
    if (!year || !expect(s, pos, '-')) return std::nullopt;
    const auto month = digits(s, pos, 2);
    if (!month || !expect(s, pos, '-')) return std::nullopt;
    const auto day = digits(s, pos, 2);
    if (!day || !expect(s, pos, 'T')) return std::nullopt;
    const auto hour = digits(s, pos, 2);
    if (!hour || !expect(s, pos, ':')) return std::nullopt;
    const auto minute = digits(s, pos, 2);
    if (!minute || !expect(s, pos, ':')) return std::nullopt;
    const auto second = digits(s, pos, 2);
    if (!second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    std::chrono::nanoseconds fraction{0};
    const bool hasFraction = pos < s.size() && s[pos] == '.';
    if (hasFraction != fractionalSeconds_) return std::nullopt;
    if (hasFraction) {
        ++pos;
        const std::size_t start = pos;
        std::int64_t nanos = 0;
        std::int64_t scale = 100000000;
        while (pos < s.size() && isDigit(s[pos])) {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
        fraction = std::chrono::nanoseconds(nanos);
    }

    int offsetMinutes = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        const auto oh = digits(s, pos, 2);
        if (!oh || !expect(s, pos, ':')) return std::nullopt;
        const auto om = digits(s, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offsetMinutes = sign * (*oh * 60 + *om);
    } else {
        return std::nullopt;  // a time without a zone names no instant
    }
    if (pos != s.size()) return std::nullopt;

    using namespace std::chrono;
    const sys_days days = year_month_day{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
    const sys_seconds t = days + hours{*hour} + minutes{*minute} + seconds{*second} - minutes{offsetMinutes};
    // The clock counts nanoseconds in 64 bits, which reach only from 1678 to 2262, and the
    // pollers subtract one time from another. Years beyond a safe range stand at its ends:
    // still long past, or still far ahead, which is all that is asked of them.
    constexpr std::int64_t limit = std::int64_t{1} << 32;  // seconds, about 136 years
    const std::int64_t clamped = std::clamp<std::int64_t>(t.time_since_epoch().count(), -limit, limit);
    return WallTime(duration_cast<WallTime::duration>(seconds{clamped}) + duration_cast<WallTime::duration>(fraction));
}

void WarnedKeys::insert(const std::string& key) {
    if (!keys_.insert(key).second) return;
    order_.push_back(key);
    while (order_.size() > capacity) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
}

namespace {

// One part of a warning key. A string stands as itself; every other value is "=" and its
// JSON text, so the string "5" gives 5 and the number 5 gives =5. The provider and the
// window have ":" and "%" escaped, so the first two colons always end them and whatever
// follows belongs to the reset time, which keeps its colons; it only needs a string that
// begins like an escape or a JSON text marked with a leading "%".
enum class Part { Inner, Last };

std::string keyPart(const Json* value, Part part) {
    if (!value) return {};
    const bool isString = value->is_string();
    const std::string text = isString ? value->get_ref<const std::string&>()
                                      : "=" + value->dump(-1, ' ', false, Json::error_handler_t::replace);
    if (part == Part::Last) {
        if (isString && !text.empty() && (text[0] == '=' || text[0] == '%')) return "%" + text;
        return text;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            out += "%25";
        } else if (c == ':') {
            out += "%3A";
        } else if (c == '=' && i == 0 && isString) {
            out += "%3D";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string warningKey(const Json* provider, const Json* window, const Json* resetsAt) {
    std::string key = keyPart(provider, Part::Inner) + ":" + keyPart(window, Part::Inner) + ":" + keyPart(resetsAt, Part::Last);
    // A plain key always holds two colons, so it can never equal a digest.
    if (key.size() > 256) return sha256Hex(key);
    return key;
}

std::string encodeQueryValue(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0xF];
        }
    }
    return out;
}

std::string MenuBar::name(std::string_view provider) {
    if (provider == "claude") return "Claude Code";
    if (provider == "codex") return "Codex";
    if (provider == "antigravity") return "Antigravity";
    // Case is changed for ASCII letters only; other characters stand as they are.
    std::string out(provider);
    bool wordStart = true;
    for (char& c : out) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (space) {
            wordStart = true;
            continue;
        }
        if (wordStart) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        wordStart = false;
    }
    return out;
}

const IsoDateFormat& MenuBar::iso() {
    static const IsoDateFormat format(true);
    return format;
}

std::optional<WallTime> MenuBar::date(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return dateOfText(value->get_ref<const std::string&>());
}

std::optional<WallTime> MenuBar::dateOfText(std::string_view text) {
    if (auto t = iso().parse(text)) return t;
    return IsoDateFormat(false).parse(text);
}

Task<std::optional<Json>> MenuBar::get(std::string path) {
    auto body = co_await fetchBody(std::move(path));
    if (!body) co_return std::nullopt;
    co_return co_await parseOffMainThread(std::move(*body));
}

Task<std::optional<std::string>> MenuBar::fetchBody(std::string path) {
    const auto port = record().port;
    // Only a port a URL can name gets a request, and only while a handover's token is in
    // force: between a server's stop and the next proof the port may be anyone's.
    if (port < 1 || port > 65535 || token.empty()) co_return std::nullopt;
    // The bearer token goes only to a listener of this user's; an empty port is a failed poll.
    if (!tokenMayGo()) co_return std::nullopt;

    platform::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api" + path;
    request.timeout = requestTimeLimit;
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.maxBodyBytes = maxJsonBody;

    auto response = co_await platform::fetch(std::move(request));
    if (!response.isResponse() || response.status != 200) co_return std::nullopt;
    if (response.body.size() > maxJsonBody) co_return std::nullopt;
    co_return std::move(response.body);
}

Task<std::optional<Json>> MenuBar::parseOffMainThread(std::string body) {
    // A large body costs the main loop nothing this way.
    std::function<std::optional<Json>()> parse = [body = std::move(body)] { return parseApiBody(body); };
    co_return co_await offMainThread(std::move(parse));
}

Task<std::optional<SessionsAnswer>> MenuBar::readSessionsOffMainThread(std::string body) {
    // The body goes with the work, so its 16 MiB at most are freed on the worker too.
    std::function<std::optional<SessionsAnswer>()> read = [body = std::move(body)]() mutable {
        auto answer = readSessions(body);
        std::string().swap(body);
        return answer;
    };
    co_return co_await offMainThread(std::move(read));
}

void ArrivalOrder::done() {
    ++decided_;
    const auto next = parked_.find(decided_);
    if (next == parked_.end()) return;
    const auto h = next->second;
    parked_.erase(next);
    platform::loop().post([h] { h.resume(); });
}

void ArrivalOrder::releaseAll() {
    // Not a structured binding: clang 15, which builds the fuzz targets, cannot capture one.
    for (const auto& parked : parked_) {
        const auto h = parked.second;
        platform::loop().post([h] { h.resume(); });
    }
    parked_.clear();
}

}  // namespace tarnwick
