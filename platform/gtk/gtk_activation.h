#pragma once
// Raising a window with the permission to take focus that came with a user's action: an
// XDG activation token (Wayland), an X11 startup id, or the X server time of the event.

#include <gtk/gtk.h>

#include "platform/tray.h"

namespace tarnwick::platform::gtk {

// Shows `window`, raises it and gives it the keyboard, using what `activation` carries so
// that focus-stealing prevention and Wayland let it through. Without an activation, on
// X11, the server's current time stands in: the request then counts as the newest
// interaction rather than as one from before any.
void presentWithActivation(GtkWindow* window, const Activation& activation);

// The X server time a startup id carries after "_TIME", or 0.
guint32 startupIdTime(const std::string& token);

}  // namespace tarnwick::platform::gtk
