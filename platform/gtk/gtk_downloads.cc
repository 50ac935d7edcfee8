/*
 * Takes the downloads of one web view from the question of where to save them to their final place
 * on disk. The watch listens on the view's context, asks the handler for a path, and has the bytes
 * written to a ".part" file beside it; settleDownload then renames that file or says what became
 * of it. Signal closures hold only weak pointers to the shared state. Once the watch is gone, a
 * download still to be asked about is cancelled, and one already being written is settled without
 * a report.
 */
#include "platform/gtk/gtk_downloads.h"

#include <glib/gstdio.h>

#include <cerrno>

#include <utility>

#include "platform/gtk/gtk_object.h"

namespace tarnwick::platform::gtk {

// These are borrowed pointers: the view and both handler objects must outlive the watch.
struct DownloadWatch::Shared {
    WebKitWebView* view;
    const DownloadHandler* handler;
    const DownloadEndedHandler* ended;
};

std::string freeNameBeside(const std::string& path) {
    g_autofree char* dir = g_path_get_dirname(path.c_str());
    g_autofree char* base = g_path_get_basename(path.c_str());
    std::string name = base;
    // The number goes before the extension, as file managers do it; a leading dot is no
    // extension.
    const auto dot = name.rfind('.');
    // "report.pdf" becomes "report (2).pdf" and "a.tar.gz" becomes "a.tar (2).gz", while
    // ".profile", whose only dot comes first, becomes ".profile (2)".
    const bool extension = dot != std::string::npos && dot > 0;
    const std::string stem = extension ? name.substr(0, dot) : name;
    const std::string ext = extension ? name.substr(dot) : std::string();
    for (int n = 2;; ++n) {
        g_autofree char* candidate = g_build_filename(dir, (stem + " (" + std::to_string(n) + ")" + ext).c_str(), nullptr);
        // The existence test follows links and so misses a dangling one, whose name is taken all
        // the same.
        if (!g_file_test(candidate, G_FILE_TEST_EXISTS) && !g_file_test(candidate, G_FILE_TEST_IS_SYMLINK)) return candidate;
    }
}

// For "a.pdf" the partial file is "a.pdf.part" and this gives "a.pdf.part.wkdownload", where
// settleDownload looks for bytes that had arrived when the transfer failed.
std::string engineFileFor(const std::string& destination) { return destination + ".wkdownload"; }

DownloadEnd settleDownload(const std::string& partial, const std::string& chosen,
                           const std::optional<std::string>& failure, const std::string& arrivedIn) {
    DownloadEnd end;
    end.chosen = chosen;
    if (failure) {
        // The result is ignored, since a failed transfer may have left no partial file.
        g_unlink(partial.c_str());
        end.reason = *failure;
        // The regular-file test follows links, so links are ruled out separately. An empty
        // `arrivedIn` means the bytes are not complete, and the download counts as failed.
        if (!arrivedIn.empty() && g_file_test(arrivedIn.c_str(), G_FILE_TEST_IS_REGULAR) &&
            !g_file_test(arrivedIn.c_str(), G_FILE_TEST_IS_SYMLINK)) {
            end.kind = DownloadEnd::Kind::Kept;
            end.path = arrivedIn;
            return end;
        }
        end.kind = DownloadEnd::Kind::Failed;
        return end;
    }
    std::string target = chosen;
    if (g_file_test(chosen.c_str(), G_FILE_TEST_IS_DIR)) {
        // A folder is never replaced, and what was downloaded is not lost for it.
        end.reason = "a folder has that name";
        target = freeNameBeside(chosen);
    }
    // Replaces a file that already has the target name. If it fails, the partial file stays and is
    // reported as kept.
    if (g_rename(partial.c_str(), target.c_str()) != 0) {
        // Read at once, before another call can change errno.
        const int error = errno;
        end.kind = DownloadEnd::Kind::Kept;
        end.path = partial;
        // Both reasons are given when a folder was in the way too, such as "a folder has that
        // name; Permission denied".
        end.reason = end.reason.empty() ? g_strerror(error) : end.reason + "; " + g_strerror(error);
        return end;
    }
    end.kind = target == chosen ? DownloadEnd::Kind::Saved : DownloadEnd::Kind::Beside;
    end.path = target;
    return end;
}

namespace {

using WeakShared = std::weak_ptr<DownloadWatch::Shared>;

// One download's way from its destination question to its end.
struct Transfer {
    GObjectPtr<WebKitDownload> download;
    std::string chosen;     // where the user wants it
    std::string partial;    // where it is written until it has finished
    std::optional<std::string> failure;
    // Every byte had arrived when the transfer failed: the failure was in putting the file
    // in place, not in the transfer.
    bool arrived = false;
    WeakShared watch;
};

// Only records what happened; onFinished, which follows, settles the file.
void onFailed(WebKitDownload* download, GError* error, gpointer data) {
    auto* transfer = static_cast<Transfer*>(data);
    transfer->failure = error && error->message ? error->message : "the transfer failed";
    const bool lost = error && error->domain == WEBKIT_DOWNLOAD_ERROR &&
                      (error->code == WEBKIT_DOWNLOAD_ERROR_NETWORK || error->code == WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
    WebKitURIResponse* response = webkit_download_get_response(download);
    const guint64 expected = response ? webkit_uri_response_get_content_length(response) : 0;
    const guint64 received = webkit_download_get_received_data_length(download);
    // With 1000 bytes expected, 400 received is not arrived and 1000 is. An expected length of 0
    // means it is unknown, and then any bytes count, unless the error was the network's or a
    // cancellation.
    transfer->arrived = !lost && received > 0 && (expected == 0 || received >= expected);
}

// WebKit reports the end of every download as finished, failed ones too (after "failed").
void onFinished(WebKitDownload* download, gpointer data) {
    // Takes back the Transfer allocated when the destination was chosen and frees it on return.
    std::unique_ptr<Transfer> transfer(static_cast<Transfer*>(data));
    // Both handlers carry the Transfer as their data, so they are disconnected before it is freed.
    g_signal_handlers_disconnect_by_data(download, data);
    const DownloadEnd end = settleDownload(transfer->partial, transfer->chosen, transfer->failure,
                                           transfer->arrived ? engineFileFor(transfer->partial) : std::string());
    auto shared = transfer->watch.lock();
    if (shared && shared->ended && *shared->ended) (*shared->ended)(end);
}

gboolean onDecideDestination(WebKitDownload* download, char* suggested, gpointer data) {
    auto shared = static_cast<WeakShared*>(data)->lock();
    if (!shared || !*shared->handler) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // The answer may come after this signal has returned; the callback's reference keeps the
    // download alive until then.
    auto held = GObjectPtr<WebKitDownload>::retain(download);
    // A copy, so the function stays whole if the watch's owner replaces it during the call.
    auto handler = *shared->handler;
    WeakShared watch = shared;
    handler(suggested ? suggested : "", [held, watch](std::optional<std::string> path) {
        WebKitDownload* d = held.get();
        if (!path) {
            webkit_download_cancel(d);
            return;
        }
        // Written beside the chosen file, so the rename at the end stays on one file system.
        auto* transfer = new Transfer{held, *path, *path + ".part", std::nullopt, false, watch};
        g_autofree char* partialUri = g_filename_to_uri(transfer->partial.c_str(), nullptr, nullptr);
        // Null for a path that is not absolute, for one. No signal holds the Transfer yet, so it
        // is deleted here.
        if (!partialUri) {
            delete transfer;
            webkit_download_cancel(d);
            return;
        }
        // Connected before the destination is set, so that no end of the transfer can be missed.
        g_signal_connect(d, "failed", G_CALLBACK(onFailed), transfer);
        g_signal_connect(d, "finished", G_CALLBACK(onFinished), transfer);
        // Lets a leftover ".part" file be overwritten; a file with the chosen name stays untouched
        // until the rename.
        webkit_download_set_allow_overwrite(d, TRUE);
        webkit_download_set_destination(d, partialUri);
    });
    return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto shared = static_cast<WeakShared*>(data)->lock();
    // Downloads of other views (the tray's card, later) are theirs to decide.
    if (!shared || webkit_download_get_web_view(download) != shared->view) return;
    // Each download gets its own weak pointer, because the one held by the context's handler goes
    // when the watch disconnects.
    g_signal_connect_data(download, "decide-destination", G_CALLBACK(onDecideDestination),
                          new WeakShared(*static_cast<WeakShared*>(data)), freeHeldClosure<WeakShared>,
                          GConnectFlags(0));
}

}  // namespace

DownloadWatch::DownloadWatch(WebKitWebView* view, const DownloadHandler* handler, const DownloadEndedHandler* ended)
    : shared_(std::make_shared<Shared>(Shared{view, handler, ended})) {
    signal_ = g_signal_connect_data(webkit_web_view_get_context(view), "download-started",
                                    G_CALLBACK(onDownloadStarted), new WeakShared(shared_),
                                    freeHeldClosure<WeakShared>, GConnectFlags(0));
}

DownloadWatch::~DownloadWatch() {
    // The context is reached through the view, so the view must still exist here.
    if (signal_) g_signal_handler_disconnect(webkit_web_view_get_context(shared_->view), signal_);
}

}  // namespace tarnwick::platform::gtk
