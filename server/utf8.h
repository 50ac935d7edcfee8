#pragma once
// UTF-8 as the shell reads it from files the server writes (its log, its token): checked
// whole before use, since a page or a record built from broken bytes would be broken too.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Strict: no overlong forms, no UTF-16 surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// The code point that starts at `i` of valid UTF-8 `text`; moves `i` past it.
char32_t decodeUtf8At(std::string_view text, std::size_t& i);

// A file's bytes when it can be read and holds valid UTF-8; nothing otherwise.
std::optional<std::string> readUtf8File(const std::string& path);

}  // namespace tarnwick
