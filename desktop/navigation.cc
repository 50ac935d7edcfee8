/*
 * Sorts addresses into the server's own pages, which stay in the web view, and web or mail
 * addresses, which are handed to the desktop; the rest are dropped. The free functions are tests
 * on text alone, and App's methods combine them with `loaded` and the lease behind tokenMayGo().
 * Dialogs for downloads and for the page take turns through `panels`. A finished download is
 * announced with its path in userInfo, from which downloadResponse later opens or reveals the
 * file.
 */
#include "desktop/navigation.h"

#include <cctype>
#include <optional>
#include <string>

#include "desktop/app.h"
#include "desktop/page_bridge.h"
#include "platform/workspace.h"
#include "server/start_sequence.h"

namespace tarnwick {

namespace {

// The scheme as written, or nothing when the text does not begin with one.
std::optional<std::string_view> schemeOf(std::string_view url) {
    // The result is a view into `url` and lives no longer than that text. "mailto:a@b" gives
    // "mailto"; "/board" has no colon and gives nothing.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto scheme = url.substr(0, colon);
    // The cast matters: isalpha on a negative char, as a non-ASCII byte can be, is undefined
    // behaviour.
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (const char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return scheme;
}

// Other schemes, such as file:, are refused here, so a page cannot have the desktop open them
// through either navigation path.
bool isHandedOn(std::string_view url) {
    const auto scheme = schemeOf(url);
    return isWebAddress(url) || (scheme && *scheme == "mailto");
}

}  // namespace

// Looks at the scheme only, so the server's own http pages pass too. Callers must test for those
// first, or they would be opened outside.
bool isWebAddress(std::string_view url) {
    const auto scheme = schemeOf(url);
    return scheme && (*scheme == "http" || *scheme == "https");
}

// about: and blob: addresses count by scheme alone; they name content the web engine already
// holds, not a request to the port.
bool isBoard(std::string_view url) {
    const auto scheme = schemeOf(url);
    if (scheme && (*scheme == "about" || *scheme == "blob")) return true;
    return isOwnOrigin(url);
}

// Without the gesture, a script in the page could open outside addresses unasked.
bool opensExternally(std::string_view url, bool userGesture) { return userGesture && isHandedOn(url); }

bool newWindowOpensExternally(std::string_view url) { return isHandedOn(url); }

platform::NavigationPolicy responsePolicy(const platform::NavigationResponse& response) {
    // Lower-cased so that "Attachment; filename=a.csv" matches too. A missing header becomes an
    // empty string, which leaves the decision to the MIME type.
    std::string disposition = response.contentDisposition.value_or("");
    for (char& c : disposition) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (disposition.rfind("attachment", 0) == 0) return platform::NavigationPolicy::Download;
    return response.canShowMimeType ? platform::NavigationPolicy::Allow : platform::NavigationPolicy::Download;
}

// Uses isOwnOrigin rather than isBoard, so about: entries are refused as well. While a status page
// is shown, `loaded` is false and Back cannot return to a server page around start().
bool historyMayGoTo(const std::optional<std::string>& url, bool loaded) {
    return loaded && url && isOwnOrigin(*url);
}

// The order of the tests is part of the rule: isBoard also accepts the server's own pages, so
// asking it before the isOwnOrigin branch would let them load without tokenMayGo().
platform::NavigationPolicy App::decideNavigation(const platform::NavigationAction& action) {
    // Cancelled, the view keeps its current entry and page.
    if (action.backForward && !historyMayGoTo(action.url, loaded)) return platform::NavigationPolicy::Cancel;
    if (!action.url) return platform::NavigationPolicy::Allow;
    // A link the front end wrote for "localhost" goes to the same place on 127.0.0.1, so that
    // nothing the user clicks reaches whoever listens on ::1. That load is judged anew.
    if (const auto twin = numericTwin(*action.url)) {
        web->loadUrl(*twin, serverPageTimeLimit);
        return platform::NavigationPolicy::Cancel;
    }
    // The server's pages read the token and send it on; each one asks the kernel first.
    if (isOwnOrigin(*action.url)) {
        // More than a query: a lease found ended is ended on the spot, so a refused navigation may
        // also change what the window shows.
        return tokenMayGo() ? platform::NavigationPolicy::Allow : platform::NavigationPolicy::Cancel;
    }
    if (isBoard(*action.url)) return platform::NavigationPolicy::Allow;
    if (opensExternally(*action.url, action.userGesture)) platform::workspace().openUrl(*action.url);
    return platform::NavigationPolicy::Cancel;
}

void App::requestNewWindow(const platform::NavigationAction& action) {
    if (!action.url) return;
    // Rewritten before the tests, so a "localhost" link is recognised as the server's page and not
    // handed to the desktop.
    const auto url = numericTwin(*action.url).value_or(*action.url);
    if (isBoard(url)) {
        // The load asks decideNavigation, which checks the port, before anything is sent.
        web->loadUrl(url, serverPageTimeLimit);
    } else if (newWindowOpensExternally(url)) {
        platform::workspace().openUrl(url);
    }
}

Task<void> App::chooseDownloadDestination(std::string suggestedName, platform::WebView::DownloadDestination done) {
    // Keeps the App alive across the waits below, however long the panel stays open.
    auto self = shared_from_this();
    auto turn = co_await panels.enter();
    using Path = std::optional<std::string>;
    std::function<void(std::function<void(Path)>)> show = [suggestedName](std::function<void(Path)> answered) {
        platform::workspace().runSavePanel(suggestedName, std::move(answered));
    };
    const auto path = co_await fromCallback<Path>(std::move(show));
    // The turn is given back before `done` runs, so whatever `done` sets off can have a panel of
    // its own. A cancelled panel still calls `done`, with nothing.
    turn.reset();
    done(path);
}

namespace {

std::string fileName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/home/u/a.csv" gives "/home/u", "/a.csv" gives "/", and a bare "a.csv" gives ".".
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

platform::Notification downloadNotification(const platform::DownloadEnd& end, int number) {
    using Kind = platform::DownloadEnd::Kind;
    platform::Notification n;
    // The number keeps identifiers distinct, so two downloads of the same file get separate
    // notifications.
    n.identifier = "download-" + std::to_string(number);
    n.category = "download";
    n.userInfo["path"] = end.path;
    // The title uses the name the user chose, while userInfo holds where the file really is; the
    // two can differ for Beside and Kept.
    const std::string name = fileName(end.chosen);
    switch (end.kind) {
        case Kind::Saved:
            n.title = "Downloaded \u201c" + name + "\u201d";
            n.body = "It is in " + folderOf(end.path) + ".";
            break;
        case Kind::Beside:
            n.title = "Downloaded \u201c" + name + "\u201d under another name";
            n.body = "It could not be saved as chosen (" + end.reason + "), so it is at " + end.path + ".";
            break;
        case Kind::Kept:
            n.title = "\u201c" + name + "\u201d could not be put in place";
            n.body = "It could not be saved as " + end.chosen + " (" + end.reason + "). What was downloaded is kept at " +
                     end.path + ".";
            break;
        case Kind::Failed:
            n.title = "\u201c" + name + "\u201d could not be downloaded";
            n.body = end.reason.empty() ? std::string("Nothing was kept.") : end.reason + ". Nothing was kept.";
            break;
    }
    // The identifiers "reveal" and "open" are the strings downloadResponse compares with, so they
    // must change together.
    if (end.kind != Kind::Failed) n.actions.push_back({"reveal", "Show in Folder"});
    // A partial file is not the file the user wanted; opening it would mislead.
    if (end.kind == Kind::Saved || end.kind == Kind::Beside) n.actions.push_back({"open", "Open"});
    // A click on the body shows the file where there is one.
    n.defaultAction = end.kind != Kind::Failed;
    return n;
}

void App::downloadEnded(const platform::DownloadEnd& end) {
    const platform::Notification n = downloadNotification(end, ++downloadsEnded_);
    platform::Tray* tray = platform::ui().tray();
    if (tray && tray->notifications().capabilities()) {
        tray->notifications().post(n);
        return;
    }
    // Where no notification server answers, a small window of our own says it.
    platform::ui().showNotice(n.title, n.body);
}

void App::downloadResponse(const platform::NotificationResponse& r) {
    const auto it = r.userInfo.find("path");
    // No path means there is nothing to show, and the response is dropped; so is an action not
    // named below.
    if (it == r.userInfo.end() || it->second.empty()) return;
    if (r.action == "open") {
        platform::workspace().openPath(it->second);
    } else if (r.action == "reveal" || r.action == "default") {
        platform::workspace().revealPath(it->second);
    }
}

Task<void> App::alert(std::string message, std::function<void()> done) {
    auto self = shared_from_this();
    auto turn = co_await panels.enter();
    // runAlert reports closing without a value, but fromCallback waits for one; the `true` only
    // fills that place and is discarded.
    std::function<void(std::function<void(bool)>)> show = [message](std::function<void(bool)> closed) {
        platform::workspace().runAlert(message, [closed = std::move(closed)] { closed(true); });
    };
    (void)co_await fromCallback<bool>(std::move(show));
    turn.reset();
    done();
}

Task<void> App::confirm(std::string message, std::function<void(bool)> done) {
    auto self = shared_from_this();
    auto turn = co_await panels.enter();
    std::function<void(std::function<void(bool)>)> show = [message](std::function<void(bool)> answered) {
        platform::workspace().runConfirm(message, std::move(answered));
    };
    const bool ok = co_await fromCallback<bool>(std::move(show));
    turn.reset();
    done(ok);
}

Task<void> App::chooseFiles(bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done) {
    auto self = shared_from_this();
    platform::OpenPanel panel;
    panel.multiple = multiple;
    // Takes no turn here because openPanel waits for one itself; holding one already would make it
    // wait for a turn that never comes free.
    done(co_await openPanel(panel));
}

}  // namespace tarnwick
