#include "platform/gtk/gtk_downloads.h"

#include <glib/gstdio.h>

#include <utility>

#include "platform/gtk/gtk_object.h"

namespace tarnwick::platform::gtk {

struct DownloadWatch::Shared {
    WebKitWebView* view;
    const DownloadHandler* handler;
};

namespace {

using WeakShared = std::weak_ptr<DownloadWatch::Shared>;

// One download's way from its destination question to its end.
struct Transfer {
    GObjectPtr<WebKitDownload> download;
    std::string chosen;     // where the user wants it
    std::string partial;    // where it is written until it has finished
    bool failed = false;
};

void onFailed(WebKitDownload*, GError*, gpointer data) { static_cast<Transfer*>(data)->failed = true; }

// WebKit reports the end of every download as finished, failed ones too (after "failed").
void onFinished(WebKitDownload* download, gpointer data) {
    auto* transfer = static_cast<Transfer*>(data);
    if (transfer->failed) {
        g_unlink(transfer->partial.c_str());
    } else if (g_file_test(transfer->chosen.c_str(), G_FILE_TEST_IS_DIR)) {
        // A folder is never replaced; what was downloaded is dropped.
        g_unlink(transfer->partial.c_str());
    } else if (g_rename(transfer->partial.c_str(), transfer->chosen.c_str()) != 0) {
        g_unlink(transfer->partial.c_str());
    }
    g_signal_handlers_disconnect_by_data(download, data);
    delete transfer;
}

gboolean onDecideDestination(WebKitDownload* download, char* suggested, gpointer data) {
    auto shared = static_cast<WeakShared*>(data)->lock();
    if (!shared || !*shared->handler) {
        webkit_download_cancel(download);
        return TRUE;
    }
    auto held = GObjectPtr<WebKitDownload>::retain(download);
    auto handler = *shared->handler;
    handler(suggested ? suggested : "", [held](std::optional<std::string> path) {
        WebKitDownload* d = held.get();
        if (!path) {
            webkit_download_cancel(d);
            return;
        }
        // Written beside the chosen file, so the rename at the end stays on one file system.
        auto* transfer = new Transfer{held, *path, *path + ".part", false};
        g_autofree char* partialUri = g_filename_to_uri(transfer->partial.c_str(), nullptr, nullptr);
        if (!partialUri) {
            delete transfer;
            webkit_download_cancel(d);
            return;
        }
        g_signal_connect(d, "failed", G_CALLBACK(onFailed), transfer);
        g_signal_connect(d, "finished", G_CALLBACK(onFinished), transfer);
        webkit_download_set_allow_overwrite(d, TRUE);
        webkit_download_set_destination(d, partialUri);
    });
    return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto shared = static_cast<WeakShared*>(data)->lock();
    // Downloads of other views (the tray's card, later) are theirs to decide.
    if (!shared || webkit_download_get_web_view(download) != shared->view) return;
    g_signal_connect_data(download, "decide-destination", G_CALLBACK(onDecideDestination),
                          new WeakShared(*static_cast<WeakShared*>(data)), freeHeldClosure<WeakShared>,
                          GConnectFlags(0));
}

}  // namespace

DownloadWatch::DownloadWatch(WebKitWebView* view, const DownloadHandler* handler)
    : shared_(std::make_shared<Shared>(Shared{view, handler})) {
    signal_ = g_signal_connect_data(webkit_web_view_get_context(view), "download-started",
                                    G_CALLBACK(onDownloadStarted), new WeakShared(shared_),
                                    freeHeldClosure<WeakShared>, GConnectFlags(0));
}

DownloadWatch::~DownloadWatch() {
    if (signal_) g_signal_handler_disconnect(webkit_web_view_get_context(shared_->view), signal_);
}

}  // namespace tarnwick::platform::gtk
