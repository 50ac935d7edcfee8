#pragma once
// The desktop's own file panels, through the file chooser portal
// (org.freedesktop.portal.FileChooser) spoken over GDBus. GTK 3 uses the portal only in a
// sandbox or with GTK_USE_PORTAL=1, and that variable would also send GLib's network
// monitor and proxy lookups through the portal, in every process that inherits it; so the
// panels ask the portal themselves and leave GTK alone.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform::gtk {

struct PortalPanel {
    bool save = false;       // SaveFile instead of OpenFile
    std::string title;
    std::string acceptLabel;  // the confirming button; the portal's own word when empty
    bool directory = false;  // OpenFile: folders instead of files
    bool multiple = false;   // OpenFile: several at once
    std::string currentName;    // SaveFile: the name field
    std::string currentFolder;  // SaveFile: where the panel starts
};

// How a panel went.
struct PortalAnswer {
    // No portal runs or can be started, its version is unreadable or too old, or the call
    // failed before the portal answered: nothing was shown, the caller shows its own.
    bool unavailable = false;
    // The chosen paths; nothing when the user cancelled.
    std::optional<std::vector<std::string>> paths;
};

// Shows `panel` through the portal, with `parent` as its parent where the portal can be
// told of it (an X11 window, or an exported Wayland surface). `done` once, on the main
// thread.
void showPortalPanel(const PortalPanel& panel, GtkWindow* parent, std::function<void(PortalAnswer)> done);

// The portal's request object path for `uniqueName` (":1.42") and `token`, which is
// where its Response is sent.
std::string portalRequestPath(const std::string& uniqueName, const std::string& token);

// The file-system paths of `uris`; nothing when any of them is not a local file.
std::optional<std::vector<std::string>> pathsFromUris(const std::vector<std::string>& uris);

// Where the save panel starts: the user's download folder when it exists, else the home
// folder.
std::string savePanelFolder();

}  // namespace tarnwick::platform::gtk
