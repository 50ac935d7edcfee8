#pragma once
// The desktop's light or dark choice for our windows and pages.

namespace tarnwick::platform::gtk {

// Makes GTK, and with it the web views (WebKit follows GTK's dark preference), follow the
// colour scheme the desktop's appearance settings choose (org.gnome.desktop.interface
// color-scheme, which GNOME's settings write and GTK 3 does not read), now and as it
// changes. Where the setting does not exist, nothing changes. Call once, after GTK started.
void followColourScheme();

}  // namespace tarnwick::platform::gtk
