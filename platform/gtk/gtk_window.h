#pragma once
// The main window: a GtkApplicationWindow with the menu bar above the web view, under the
// window manager's title bar (GTK's own where nothing decorates), and its frame kept in a
// key file across runs and fitted to the monitors there are now.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// A monitor's work area (what panels and docks leave free), in screen coordinates.
struct WorkArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Where a frame goes and how big its content is once fitted to the monitors there are:
// onto the work area it overlaps most (`fallback` when it overlaps none or has no
// position), shrunk so content and `chrome` fit it, but never below `minimum` unless the
// area itself is smaller (a 1600 by 1000 screen at scale 2): the window always fits, its
// buttons on the screen. A frame with a position is moved inside that area; one that
// overlapped none is centred in it.
struct FittedFrame {
    Size content;
    std::optional<int> x;
    std::optional<int> y;
    // The minimum as it applies on that area.
    Size minimum;
};
FittedFrame fitFrame(const SavedFrame& frame, Size chrome, Size minimum,
                     const std::vector<WorkArea>& areas, std::size_t fallback);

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
    void setClosedHandler(std::function<void()> handler) override { closed_ = std::move(handler); }
    bool remembered(const std::string& key) const override;
    void remember(const std::string& key) override;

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
    // Once mapped, the frame as the window manager drew it (title bar included) is moved
    // and shrunk into its monitor's work area where it sticks out.
    void keepOnWorkArea();
    // Sizes and places the frame the window opens with (saved, or the default) to fit.
    void fitFirstFrame();

    WebViewGtk& content_;
    std::string autosaveName_;
    std::string stateFile_;
    GObjectPtr<GtkWidget> window_;
    GtkWidget* box_ = nullptr;
    GtkWidget* menuBar_ = nullptr;
    GObjectPtr<GtkAccelGroup> accelerators_;
    Size requested_;
    Size minimum_;
    SavedFrame firstFrame_;
    bool fittedAfterMap_ = false;
    // The program changed the frame it was given to make it fit: what it set is not the
    // user's, so it is not saved over the frame the user last set. `fitted_` is that frame as
    // the window reported it first; a frame that differs from it is the user's again.
    bool fittedByProgram_ = false;
    std::optional<SavedFrame> fitted_;
    void yieldMinimum(Size minimum);
    void resizeContent(Size size);
    guint saveTimer_ = 0;
    std::function<void(WindowGtk*)> onDestroyed_;
    std::function<void()> closed_;
    // Marks of a window that keeps no file.
    std::vector<std::string> marks_;
};

}  // namespace tarnwick::platform::gtk
