/*
 * Checks and decodes UTF-8 by hand, and puts that check between the file readers and their
 * callers. Both readers return bytes only when the whole buffer passed isValidUtf8, so their text
 * meets the precondition of decodeUtf8At, which tests nothing itself. A failed read and invalid
 * text look the same to the caller: nothing.
 */
#include "server/utf8.h"

#include <cstdint>

#include "launcher/private_files.h"

namespace tarnwick {

bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            cp = c & 0x07;
        } else {
            return false;  // a continuation byte out of place, or 0xF8 and above
        }
        // A sequence cut short by the end of the input is invalid; this also keeps p[i] below
        // inside the buffer.
        if (end - p < length) return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            // Six bits per continuation byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        p += length;
    }
    return true;
}

// `i` must stand on the first byte of a character, not inside one.
char32_t decodeUtf8At(std::string_view s, std::size_t& i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three further
    // bytes.
    char32_t cp = lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    i += 1 + extra;
    return cp;
}

std::optional<std::string> readUtf8File(const std::string& path, std::size_t limit) {
    auto bytes = readRegularFile(path, limit);
    if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::string> readUtf8Tail(const std::string& path, std::size_t limit, std::uintmax_t from) {
    auto bytes = readRegularFileTail(path, limit, from);
    if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

}  // namespace tarnwick
