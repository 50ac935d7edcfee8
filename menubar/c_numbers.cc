#include "menubar/c_numbers.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#if __has_include(<xlocale.h>)
#include <xlocale.h>  // Darwin declares the _l functions here; glibc has no such header.
#endif

#include <cerrno>
#include <cmath>
#include <cstring>

namespace tarnwick {

namespace {

// Made once and kept for the life of the process; only LC_NUMERIC matters to these calls.
locale_t cNumeric() {
    static const locale_t c = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return c;
}

// printf under the C numeric locale, on this thread only, putting back what it found.
int printC(char* out, std::size_t size, const char* format, int precision, double value) {
    const locale_t c = cNumeric();
    const locale_t before = c ? ::uselocale(c) : static_cast<locale_t>(0);
    const int n = std::snprintf(out, size, format, precision, value);
    if (c) ::uselocale(before);
    return n;
}

}  // namespace

std::optional<double> readCNumber(std::string_view text) {
    const locale_t c = cNumeric();
    if (!c || text.empty()) return std::nullopt;
    // strtod needs a terminated string; numbers in a server's replies are short.
    char small[64];
    std::string large;
    const char* start = small;
    if (text.size() < sizeof small) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
    } else {
        large.assign(text);
        start = large.c_str();
    }
    char* end = nullptr;
    errno = 0;
    const double d = ::strtod_l(start, &end, c);
    if (end != start + text.size()) return std::nullopt;
    if (errno == ERANGE && std::isinf(d)) return std::nullopt;
    return d;
}

std::string shortestCText(double value) {
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    if (value == 0) return std::signbit(value) ? "-0" : "0";

    // The fewest significant digits that read back as the same double; 17 always do.
    char scientific[40];
    int digits = 1;
    for (; digits < 17; ++digits) {
        printC(scientific, sizeof scientific, "%.*e", digits - 1, value);
        if (const auto back = readCNumber(scientific); back && *back == value) break;
    }
    if (digits == 17) printC(scientific, sizeof scientific, "%.*e", digits - 1, value);

    // Take "-d.ddde±XX" apart into its sign, digits and exponent.
    const std::string_view s(scientific);
    const bool negative = s.front() == '-';
    const auto ePos = s.find('e');
    std::string mantissa;
    for (char ch : s.substr(negative ? 1 : 0, ePos - (negative ? 1 : 0)))
        if (ch != '.') mantissa += ch;
    const int exponent = std::atoi(scientific + ePos + 1);

    std::string fixed = negative ? "-" : "";
    const int count = static_cast<int>(mantissa.size());
    if (exponent >= count - 1) {
        fixed += mantissa;
        fixed.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
    } else if (exponent >= 0) {
        fixed += mantissa.substr(0, static_cast<std::size_t>(exponent + 1));
        fixed += '.';
        fixed += mantissa.substr(static_cast<std::size_t>(exponent + 1));
    } else {
        fixed += "0.";
        fixed.append(static_cast<std::size_t>(-exponent - 1), '0');
        fixed += mantissa;
    }

    // printf's exponent form ("1e+20", "2.5e-07") is the one to_chars writes; of two equally
    // long texts the fixed one wins.
    return fixed.size() <= s.size() ? fixed : std::string(s);
}

}  // namespace tarnwick
