#pragma once
// A document with one to three random bytes changed, put in or taken out, from the characters
// JSON is made of and a few that break it (a lone UTF-8 continuation byte, 0xff), so readers
// meet text that is almost right far more often than pure noise would give.

#include <random>
#include <string>

namespace tarnwick::test {

inline std::string mutatedJson(std::string text, std::mt19937& random) {
    static const std::string alphabet = "{}[]\",:\\u0123456789.eE+-tfnrl aZ\xc3\xa9\x80\xff";
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
        const auto at = random() % text.size();
        const char c = alphabet[random() % alphabet.size()];
        switch (random() % 3) {
            case 0: text[at] = c; break;
            case 1: text.insert(text.begin() + static_cast<long>(at), c); break;
            default: text.erase(at, 1); break;
        }
    }
    return text;
}

}  // namespace tarnwick::test
