/*
 * Splits dotted version texts into digit runs and compares them pair by pair as numbers. Checking
 * and comparing share one parser, so two texts can be compared exactly when both count as
 * versions.
 */
#include "update/version.h"

#include <vector>

namespace tarnwick::update {

namespace {

std::optional<std::vector<std::string_view>> parts(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        // An empty text fails here as well.
        if (end == start) return std::nullopt;  // empty part: leading, trailing or double dot
        // The parts are views into the caller's text, which must stay alive while they are used.
        out.push_back(text.substr(start, end - start));
        if (end == text.size()) return out;
        if (text[end] != '.') return std::nullopt;
        start = end + 1;
    }
}

// The last digit always stays, so "000" becomes "0", not an empty part.
std::string_view withoutLeadingZeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// Numbers of any length: the longer one (without leading zeros) is larger; equal lengths
// compare digit by digit.
int compareNumbers(std::string_view a, std::string_view b) {
    a = withoutLeadingZeros(a);
    b = withoutLeadingZeros(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool isVersion(std::string_view text) { return parts(text).has_value(); }

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    const auto pa = parts(a);
    const auto pb = parts(b);
    if (!pa || !pb) return std::nullopt;
    const std::size_t n = pa->size() > pb->size() ? pa->size() : pb->size();
    for (std::size_t i = 0; i < n; ++i) {
        // Padding with "0" decides "1.2" against "1.2.1": the first two parts tie, then 0 against
        // 1 gives -1.
        const std::string_view x = i < pa->size() ? (*pa)[i] : std::string_view("0");
        const std::string_view y = i < pb->size() ? (*pb)[i] : std::string_view("0");
        if (const int c = compareNumbers(x, y); c != 0) return c;
    }
    return 0;
}

}  // namespace tarnwick::update
