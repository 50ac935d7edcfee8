#pragma once
// The UI process's half of naming the frame behind a script message: loading the
// web-process extension (sender_extension.cc) and taking the posts it vouches for.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/ui.h"

namespace tarnwick::platform::gtk {

// Makes sure WebKit's next web process loads the sender extension and carries the posts
// of `handlerName` (nothing for an empty name). Must run before the first web view
// exists: the extension folder is read when the web process starts, and the first view
// starts one at once.
void prepareSenderExtension(const std::string& handlerName);

// The folder the extension is loaded from; by default the "webextensions" folder beside
// the desktop module. Tests that link the backend into their own executable name the
// built one. Takes effect only before the first web view.
void setSenderExtensionFolder(std::string folder);

// The guard on the server's port in the page processes (request_guard.h). Set before the
// first web view; 0 leaves every request alone.
void setGuardedPort(std::uint16_t port);
// The views whose page processes hear of each switch; a view is named from its making to
// its end.
void guardView(WebKitWebView* view);
void unguardView(WebKitWebView* view);
// Allows requests to the port, or cancels them from now on, in every page process; `done`
// once each has answered (at once where there is none).
void allowGuardedRequests(bool allowed, std::function<void()> done);

// Takes one message of the view's "user-message-received" signal: true when it is a post
// the extension vouched for, which then goes to `handler` (answered exactly once, an
// error when the handler drops it); false for any other message.
bool takeVouchedPost(WebKitUserMessage* message,
                     const std::function<void(ScriptMessage, ReplyFunction)>& handler);

}  // namespace tarnwick::platform::gtk
