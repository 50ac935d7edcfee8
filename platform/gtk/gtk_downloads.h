#pragma once
// Downloads of one web view: where each goes is the core's question, and the chosen file is
// replaced only once the download has finished.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/ui.h"

namespace tarnwick::platform::gtk {

using DownloadHandler = std::function<void(std::string suggestedName, WebView::DownloadDestination done)>;

// Watches the view's web context for downloads that `view` started and asks `handler`
// (read at each download) for their destination. Disconnects when the returned object goes.
class DownloadWatch {
public:
    DownloadWatch(WebKitWebView* view, const DownloadHandler* handler);
    ~DownloadWatch();
    DownloadWatch(const DownloadWatch&) = delete;
    DownloadWatch& operator=(const DownloadWatch&) = delete;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    gulong signal_ = 0;
};

}  // namespace tarnwick::platform::gtk
