#pragma once
// The pieces of JSON text below the level of arrays and objects (white space, literals,
// strings and numbers), read strictly as RFC 8259 has them: UTF-8 only, no comments. The
// monitor's two readers share them, the one that builds a whole value and the one that keeps
// only the sessions' few fields, so both accept exactly the same texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::json {

// A number as the text wrote it: an integer without fraction or exponent is unsigned when it
// is not negative and signed when it is, as long as it fits 64 bits; anything else is a
// double.
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // A byte order mark at the very start is read past.
    void skipByteOrderMark();
    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool atEnd() const { return p_ == end_; }
    // The next byte; only when not at the end.
    char peek() const { return *p_; }
    // Steps over `c` when it comes next.
    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    bool literal(std::string_view word);
    // A string starting at its opening quote, its escapes decoded and appended to `out`; with
    // `out` null it is only checked.
    bool string(std::string* out);
    // A number starting at its first character. A fraction or an exponent that no double can
    // hold (1e400) is refused; one too small to tell from zero reads as zero.
    bool number(Number& out);

private:
    bool hex4(std::uint32_t& out);
    bool utf8Sequence();

    const char* p_;
    const char* end_;
};

}  // namespace tarnwick::json
