#pragma once
// WebKit's policy and new-window signals, turned into the core's navigation questions.

#include <webkit2/webkit2.h>

#include "platform/ui.h"

namespace tarnwick::platform::gtk {

// The "decide-policy" signal: TRUE once the core has decided, FALSE to leave it to WebKit
// (no handlers, or a kind the core does not judge).
gboolean decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      const NavigationHandlers& handlers);

// The "create" signal: hands the request to the core and never makes a view.
GtkWidget* createNothing(WebKitNavigationAction* action, const NavigationHandlers& handlers);

// The "script-dialog" signal: alerts and confirms go to the core, answered later; prompts
// are left to WebKit.
gboolean runScriptDialog(WebKitScriptDialog* dialog, const DialogHandlers& handlers);

// The "run-file-chooser" signal: the core's panel picks the files, or the request is
// cancelled. Every request is answered.
gboolean runFileChooser(WebKitFileChooserRequest* request, const DialogHandlers& handlers);

}  // namespace tarnwick::platform::gtk
