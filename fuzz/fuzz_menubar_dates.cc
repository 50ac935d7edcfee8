// The server's times and provider names as the menu-bar monitor reads them: the fuzzer's
// text as a "resetsAt" or "since" value, and as a provider's name.
//
// Properties beyond "no crash":
// - a time is read only from text in one of the two internet date-time forms (full date,
//   "T", full time with or without a fraction, then "Z" or an offset with a colon), checked
//   here by a reading of its own;
// - a time that is read, written back in UTC in the form it came in, reads as the same time;
// - a value that is not a string is never a time;
// - a provider's name is the same each time it is asked for, keeps the length of any name
//   other than the three known providers, and asking again for the name it gave gives it
//   unchanged.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "menubar/menu_bar.h"

using namespace tarnwick;

namespace {

bool digitsAt(std::string_view s, std::size_t pos, std::size_t count) {
    if (pos + count > s.size()) return false;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// The shape of the two forms, without the range of each field; nothing when `s` has neither.
// True in `fraction` for the form with fractional seconds.
bool hasDateTimeShape(std::string_view s, bool& fraction) {
    if (!digitsAt(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2) || s[7] != '-' ||
        !digitsAt(s, 8, 2) || s[10] != 'T' || !digitsAt(s, 11, 2) || s[13] != ':' || !digitsAt(s, 14, 2) ||
        s[16] != ':' || !digitsAt(s, 17, 2)) {
        return false;
    }
    std::size_t pos = 19;
    fraction = s[pos] == '.';
    if (fraction) {
        const std::size_t start = ++pos;
        while (digitsAt(s, pos, 1)) ++pos;
        if (pos == start) return false;
    }
    const std::string_view zone = s.substr(pos);
    if (zone == "Z") return true;
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digitsAt(zone, 1, 2) && zone[3] == ':' &&
           digitsAt(zone, 4, 2);
}

std::string utcText(WallTime t, bool fraction) {
    using namespace std::chrono;
    const auto days = floor<std::chrono::days>(t);
    const year_month_day ymd{days};
    const hh_mm_ss time{floor<nanoseconds>(t - days)};
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    std::string text = out;
    if (fraction) {
        std::snprintf(out, sizeof out, ".%09lld", static_cast<long long>(time.subseconds().count()));
        text += out;
    }
    return text + "Z";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const Json value = text;
    const auto time = MenuBar::date(&value);
    bool fraction = false;
    if (time) {
        FUZZ_CHECK(hasDateTimeShape(text, fraction));
        const Json again = utcText(*time, fraction);
        FUZZ_CHECK(MenuBar::date(&again) == time);
    }
    FUZZ_CHECK(!MenuBar::date(nullptr));
    const Json number = static_cast<std::int64_t>(size);
    FUZZ_CHECK(!MenuBar::date(&number));
    const Json array = Json::array({text});
    FUZZ_CHECK(!MenuBar::date(&array));

    const std::string name = MenuBar::name(text);
    FUZZ_CHECK(MenuBar::name(text) == name);
    if (text != "claude" && text != "codex" && text != "antigravity") FUZZ_CHECK(name.size() == text.size());
    FUZZ_CHECK(MenuBar::name(name) == name);
    return 0;
}
