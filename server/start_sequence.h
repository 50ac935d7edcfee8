#pragma once
// The pieces of the start sequence that need no window: reading the access token and the
// addresses it is handed over in. The sequence itself is App::start() and App::load().

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// How long the loader stays on screen at least, so a quick start does not flash it.
inline constexpr std::chrono::milliseconds minimumLoaderTime{1600};
// The time limit of the server page request.
inline constexpr std::chrono::milliseconds serverPageTimeLimit{60000};
inline constexpr double serviceStopSeconds = 10;
// How often the token file is read again while a server that has just come back has not
// yet proved the token in it.
inline constexpr std::chrono::milliseconds tokenRereadInterval{250};
inline constexpr double serviceStartSeconds = 15;
// How often the lease's listeners are read again besides the kernel's events: for an event
// the kernel dropped, and where it sends none.
inline constexpr std::chrono::milliseconds leaseCheckInterval{1000};
// How long an operation that stops the server waits for the page processes to confirm that
// they send nothing more to the port; a page process that has not confirmed by then is
// ended instead.
inline constexpr std::chrono::milliseconds guardConfirmationLimit{5000};

// The file the server keeps its access token in.
std::string tokenFile();

// The token as the server wrote it, white space and line breaks trimmed from both ends;
// the empty text when the file is missing, unreadable or not UTF-8.
std::string readToken(const std::string& path);

// Whether `token` can stand in an address fragment as it is.
bool isFragmentSafe(std::string_view token);

// "http://127.0.0.1:" + port + "/#token=" + token; nothing when the token is empty or would
// not survive in the fragment.
std::optional<std::string> serverPageUrl(std::int64_t port, std::string_view token);

// "http://127.0.0.1:" + port + "/" + path + "#token=" + token, with whatever in `path` may
// not stand in a query percent-encoded; nothing when the token would not survive.
std::optional<std::string> serverPathUrl(std::int64_t port, std::string_view path, std::string_view token);

}  // namespace tarnwick
