/*
 * Moves one cursor forward through JSON text, checking and decoding literals, strings and numbers
 * as it goes. The caller peeks at the next byte and then picks the method, so string() and
 * number() read their first byte without a bounds check. Inside a string, escapes and multi-byte
 * UTF-8 go to helpers that advance the same cursor. After a false return the cursor and the output
 * may be left partway, so the caller has to give up on the text.
 */
#include "menubar/json_scanner.h"

#include <charconv>

#include "menubar/c_numbers.h"

namespace tarnwick::json {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Relies on string() having refused lone surrogates and joined pairs, so `c` is at most 0x10FFFF.
// For example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& s, std::uint32_t c) {
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void Scanner::skipByteOrderMark() {
    // As nlohmann does.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
}

// What follows the word is not looked at: "truex" passes here and leaves the cursor on the x for
// the caller to refuse.
bool Scanner::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
}

bool Scanner::hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hexValue(p_[i]);
        if (h < 0) return false;
        out = (out << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
}

// One UTF-8 sequence that starts with a byte of 0x80 or more; overlong forms, encoded
// surrogates and code points past U+10FFFF are refused.
bool Scanner::utf8Sequence() {
    const auto b0 = static_cast<unsigned char>(*p_);
    std::size_t length;
    // These bounds apply to the second byte only. E0 80 would begin an overlong form, ED A0 a
    // surrogate, F0 80 an overlong form and F4 90 a code point past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so all of
    // them fall through to the refusal.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return false;
    }
    if (static_cast<std::size_t>(end_ - p_) < length) return false;
    const auto b1 = static_cast<unsigned char>(p_[1]);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t i = 2; i < length; ++i) {
        const auto b = static_cast<unsigned char>(p_[i]);
        if (b < 0x80 || b > 0xBF) return false;
    }
    p_ += length;
    return true;
}

bool Scanner::string(std::string* out) {
    ++p_;  // the opening quote
    for (;;) {
        // Plain runs are copied in one piece.
        const char* run = p_;
        while (p_ != end_) {
            // Unsigned, because where char is signed a byte of 0x80 or more would be negative and
            // pass for a control character.
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++p_;
        }
        if (out) out->append(run, static_cast<std::size_t>(p_ - run));
        if (p_ == end_) return false;
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            const char* start = p_;
            if (!utf8Sequence()) return false;
            if (out) out->append(start, static_cast<std::size_t>(p_ - start));
            continue;
        }
        // A backslash.
        ++p_;
        if (p_ == end_) return false;
        const char e = *p_++;
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                std::uint32_t code;
                if (!hex4(code)) return false;
                if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
                if (code >= 0xD800 && code <= 0xDBFF) {
                    std::uint32_t low;
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                    p_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) appendUtf8(*out, code);
                continue;
            }
            default: return false;
        }
        if (out) *out += plain;
    }
}

bool Scanner::number(Number& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    // A leading zero ends the integer part, so "012" reads as 0 and leaves the cursor on the 1,
    // where the caller finds no separator.
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    // Decided by spelling, not value: 1.0 and 1e2 become floats although they are whole.
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
        integral = false;
        ++p_;
        if (p_ == end_ || !isDigit(*p_)) return false;
        while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        integral = false;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !isDigit(*p_)) return false;
        while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (integral) {
        if (negative) {
            // The range includes the minus sign, so -9223372036854775808 still fits; one lower is
            // out of range and falls through to the double.
            const auto [q, ec] = std::from_chars(start, p_, out.i);
            if (ec == std::errc() && q == p_) {
                out.kind = Number::Kind::Signed;
                return true;
            }
        } else {
            const auto [q, ec] = std::from_chars(start, p_, out.u);
            if (ec == std::errc() && q == p_) {
                out.kind = Number::Kind::Unsigned;
                return true;
            }
        }
    }
    // A fraction, an exponent, or an integer too large for 64 bits.
    const auto d = readCNumber(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    if (!d) return false;
    out.kind = Number::Kind::Float;
    out.d = *d;
    return true;
}

}  // namespace tarnwick::json
