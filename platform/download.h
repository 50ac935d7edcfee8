#pragma once
// Downloads for the updater: the feed and the release archive, from wherever the maker
// publishes them. Unlike platform::Http (loopback only, for the local server) this client
// goes out to the network, through the system's proxy settings, and streams the body to
// the caller instead of holding it. It needs no display, so the command-line helper uses
// it too. On Linux: libsoup without GTK.
//
// Calls block, so they belong on a thread that may wait: the helper's main thread or a
// worker, never the desktop main loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

class Downloader {
public:
    virtual ~Downloader() = default;

    // Fetches `url` with GET. `allow` is asked about the first address and again about
    // every redirect target before a byte goes there; its answer is nothing to go on, or
    // the reason to stop, which `get` hands back. `chunk` receives the body piece by piece
    // and answers false to stop (the reason is then the caller's to know). Anything other
    // than a 200 answer, a transport failure or a cancellation is a reason too. Nothing
    // means the whole body was delivered.
    virtual std::optional<std::string> get(
        const std::string& url, const std::function<std::optional<std::string>(const std::string&)>& allow,
        const std::function<bool(std::string_view)>& chunk) = 0;

    // Ends a get() under way (and every later one) as soon as it can. Safe from any
    // thread, and from a thread that waits for signals.
    virtual void cancel() = 0;
};

// The platform's downloader, one per use.
std::unique_ptr<Downloader> makeDownloader();

}  // namespace tarnwick::platform
