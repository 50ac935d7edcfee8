#pragma once
// The main window: a GtkApplicationWindow with a slim header bar, the menu bar above the
// web view, and its frame kept in a key file across runs.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/gtk/gtk_object.h"
#include "platform/gtk/gtk_web_view.h"
#include "platform/ui.h"

namespace tarnwick::platform::gtk {

// Where window frames are kept: $XDG_STATE_HOME/Tarnwick/window.ini, with
// ~/.local/state standing in for an unset or relative XDG_STATE_HOME.
std::string windowStateFile();

// A saved frame: the content size, and the position where the windowing system lets a
// program place its windows.
struct SavedFrame {
    Size content;
    std::optional<int> x;
    std::optional<int> y;
};
std::optional<SavedFrame> readSavedFrame(const std::string& file, const std::string& name);
bool writeSavedFrame(const std::string& file, const std::string& name, const SavedFrame& frame);

class WindowGtk final : public Window {
public:
    // `app` may be null (no application object yet, as in tests): a plain toplevel then.
    WindowGtk(const WindowOptions& options, WebViewGtk& content, GtkApplication* app,
              std::function<void(WindowGtk*)> onDestroyed);
    ~WindowGtk() override;
    WindowGtk(const WindowGtk&) = delete;
    WindowGtk& operator=(const WindowGtk&) = delete;

    void present() override;
    void presentWith(const Activation& activation) override;
    Size contentSize() const override;
    void setContentSize(Size size) override;
    bool visible() const override;

    GtkWindow* window() const;
    WebViewGtk& content() const { return content_; }

    // Puts `bar` above the content, replacing an earlier one, and makes its keys work in
    // this window.
    void setMenuBar(GtkWidget* bar, GtkAccelGroup* accelerators);

    void hide();
    void minimize();
    void toggleZoom();

    // Writes the frame now (also done shortly after every move or resize).
    void saveFrame();

    struct Signals;

private:
    Size chromeSize() const;

    WebViewGtk& content_;
    std::string autosaveName_;
    std::string stateFile_;
    GObjectPtr<GtkWidget> window_;
    GtkWidget* box_ = nullptr;
    GtkWidget* menuBar_ = nullptr;
    GObjectPtr<GtkAccelGroup> accelerators_;
    Size requested_;
    guint saveTimer_ = 0;
    std::function<void(WindowGtk*)> onDestroyed_;
};

}  // namespace tarnwick::platform::gtk
