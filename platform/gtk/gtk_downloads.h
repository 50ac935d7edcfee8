#pragma once
// Downloads of one web view: where each goes is the core's question, and the chosen file is
// replaced only once the download has finished.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui.h"

namespace tarnwick::platform::gtk {

using DownloadHandler = std::function<void(std::string suggestedName, WebView::DownloadDestination done)>;
using DownloadEndedHandler = std::function<void(const DownloadEnd&)>;

// Puts a finished download written to `partial` in place at `chosen`, or where that cannot
// be, keeps it: a folder at `chosen` sends it beside it under a free name ("name (2).ext");
// a rename that fails leaves `partial` where it is. `failure` (the transfer's own error)
// removes `partial`, unless every byte had arrived and the engine's own file
// (`arrivedIn`, which the engine moves onto `partial` as its last step) is still there: a
// folder that refused that move refuses its removal too, and the data is kept there. Says
// where the data ended up.
DownloadEnd settleDownload(const std::string& partial, const std::string& chosen,
                           const std::optional<std::string>& failure, const std::string& arrivedIn = {});

// The file WebKit writes a download to before it moves it onto the destination it was
// given.
std::string engineFileFor(const std::string& destination);

// "report (2).pdf" beside `path` for the lowest number from 2 that names nothing yet.
std::string freeNameBeside(const std::string& path);

// Watches the view's web context for downloads that `view` started and asks `handler`
// (read at each download) for their destination, then tells `ended` how each ended.
// Disconnects when the returned object goes.
class DownloadWatch {
public:
    DownloadWatch(WebKitWebView* view, const DownloadHandler* handler, const DownloadEndedHandler* ended);
    ~DownloadWatch();
    DownloadWatch(const DownloadWatch&) = delete;
    DownloadWatch& operator=(const DownloadWatch&) = delete;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    gulong signal_ = 0;
};

}  // namespace tarnwick::platform::gtk
