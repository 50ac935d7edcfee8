#pragma once
// UTF-8 as the shell reads it from files the server writes (its log, its token): checked
// whole before use, since a page or a record built from broken bytes would be broken too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Strict: no overlong forms, no UTF-16 surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// The code point that starts at `i` of valid UTF-8 `text`; moves `i` past it.
char32_t decodeUtf8At(std::string_view text, std::size_t& i);

// A regular file's bytes (never through a link, never waiting on a pipe) when it can be
// read, holds at most `limit` bytes and is valid UTF-8; nothing otherwise.
std::optional<std::string> readUtf8File(const std::string& path, std::size_t limit);

// The same for the end of a file that only grows (the server log): what follows byte
// `from`, its last `limit` bytes at most, from the start of a line.
std::optional<std::string> readUtf8Tail(const std::string& path, std::size_t limit, std::uintmax_t from = 0);

// How much of the server log is read at most: far more than the lines a record or a page
// quotes, and little enough that a log never truncated stays cheap to read on the main
// thread.
inline constexpr std::size_t serverLogReadLimit = 1 << 20;

}  // namespace tarnwick
