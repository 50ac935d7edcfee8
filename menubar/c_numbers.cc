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

// A number as sign, significant digits and decimal exponent: 2.5e-07 is {false, "25", -7}.
struct Decimal {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

// Takes printf's "-d.ddde±XX" apart.
Decimal decimalOf(std::string_view text) {
    Decimal d;
    d.negative = !text.empty() && text.front() == '-';
    const auto e = text.find('e');
    for (char ch : text.substr(d.negative ? 1 : 0, e - (d.negative ? 1 : 0)))
        if (ch != '.') d.digits += ch;
    d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    return d;
}

// "1e+20", "2.5e-07": printf's exponent form, which is also std::to_chars's.
std::string scientificText(const Decimal& d) {
    std::string text = d.negative ? "-" : "";
    text += d.digits.front();
    if (d.digits.size() > 1) text += "." + d.digits.substr(1);
    char exponent[16];
    std::snprintf(exponent, sizeof exponent, "e%c%02d", d.exponent < 0 ? '-' : '+', std::abs(d.exponent));
    return text + exponent;
}

bool readsBackAs(const Decimal& d, double value) {
    const auto back = readCNumber(scientificText(d));
    return back && *back == value;
}

bool isPowerOfTwo(double value) {
    int exponent = 0;
    return std::fabs(std::frexp(value, &exponent)) == 0.5;
}

// Adds one in the last place. False when that needs another digit, as 99 + 1 does: that
// number is shorter and was tried already.
bool bumpLastDigit(std::string& digits) {
    for (auto i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return true;
        }
        digits[i] = '0';
    }
    return false;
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
    Decimal shortest;
    for (int digits = 1; digits <= 17; ++digits) {
        char text[40];
        printC(text, sizeof text, "%.*e", digits - 1, value);
        shortest = decimalOf(text);
        if (readsBackAs(shortest, value)) break;
        // Below a power of two the next double is half as far as above it, so the nearest
        // text of this length may miss on the near side while the next one up still reads
        // back.
        if (isPowerOfTwo(value)) {
            Decimal up = shortest;
            if (bumpLastDigit(up.digits) && readsBackAs(up, value)) {
                shortest = up;
                break;
            }
        }
    }

    const std::string exponentForm = scientificText(shortest);
    std::string fixed = shortest.negative ? "-" : "";
    const int count = static_cast<int>(shortest.digits.size());
    const int exponent = shortest.exponent;
    if (exponent >= count - 1) {
        // An integer: its exact digits, as %f writes them, rather than the shortest digits
        // padded with zeros. Both are as long.
        char whole[320];
        printC(whole, sizeof whole, "%.*f", 0, value);
        fixed = whole;
    } else if (exponent >= 0) {
        fixed += shortest.digits.substr(0, static_cast<std::size_t>(exponent + 1));
        fixed += '.';
        fixed += shortest.digits.substr(static_cast<std::size_t>(exponent + 1));
    } else {
        fixed += "0.";
        fixed.append(static_cast<std::size_t>(-exponent - 1), '0');
        fixed += shortest.digits;
    }
    // Of two equally long texts the fixed one wins.
    return fixed.size() <= exponentForm.size() ? fixed : exponentForm;
}

}  // namespace tarnwick
