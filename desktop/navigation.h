#pragma once
// What the main web view may show. Only the server's own pages (and the about: and blob:
// documents they make) stay inside it; an outside address the user asked for goes to the
// default application; anything else is dropped.

#include <optional>
#include <string>
#include <string_view>

#include "platform/tray.h"
#include "platform/ui.h"

namespace tarnwick {

// about: and blob: addresses, and the server's own origin.
bool isBoard(std::string_view url);

// Whether a move through the history (Back, Forward) may go to `url`: only while the
// server's page is loaded, and only to the server's own pages. The history holds earlier
// server pages with the tokens of servers that may have gone, and a status page leaves the
// last of them as the current entry: going back from there would load it, token and all,
// from whatever holds the port now, with no proof.
bool historyMayGoTo(const std::optional<std::string>& url, bool loaded);

// Whether a foreign address goes to the user's default application: only web and mail
// addresses, and only when the user asked for it. A foreign frame's own load, or a
// script's redirect, opens nothing.
bool opensExternally(std::string_view url, bool userGesture);

// http and https addresses.
bool isWebAddress(std::string_view url);

// Whether a new-window request for a foreign address goes to the default application:
// web and mail addresses. WebKit itself blocks windows a script opens unasked.
bool newWindowOpensExternally(std::string_view url);

// Download for an attachment ("Content-Disposition" beginning "attachment", in any case)
// or a type the view cannot show; show it otherwise.
platform::NavigationPolicy responsePolicy(const platform::NavigationResponse& response);

// The one notification that says how a download ended: which file, and where it is now,
// with "Show in Folder" and "Open" where there is a file to show.
platform::Notification downloadNotification(const platform::DownloadEnd& end, int number);

}  // namespace tarnwick
