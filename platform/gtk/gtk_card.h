#pragma once
// The card: a small undecorated window beside the tray item that holds a web view. It
// stays above other windows and has no taskbar entry where the windowing system lets a
// program say so (X11); a Wayland compositor places and stacks it as it likes.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/gtk/gtk_object.h"
#include "platform/gtk/gtk_web_view.h"
#include "platform/tray.h"

namespace tarnwick::platform::gtk {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Where a card of `size` goes on a monitor whose work area is `workArea` (logical pixels):
// centred below `point` (already logical) or, without one, in the work area's top right
// corner; either way moved inside the work area as far as it fits.
Rect cardFrame(std::optional<Point> point, Size size, Rect workArea);

class CardGtk final : public Card {
public:
    CardGtk(const CardOptions& options, WebViewGtk& content);
    ~CardGtk() override;
    CardGtk(const CardGtk&) = delete;
    CardGtk& operator=(const CardGtk&) = delete;

    void show(std::optional<Point> below, const Activation& activation) override;
    void close() override;
    bool shown() const override;
    void setFocusLostHandler(std::function<void()> handler) override;
    void setNewWindowHandler(std::function<void(const std::string& url)> handler) override;
    void setWebProcessEndedHandler(std::function<void()> handler) override;

    GtkWindow* window() const { return GTK_WINDOW(window_.get()); }

    struct Signals;

private:
    // A reference of our own to the content's widget: whoever owns the web view may let it
    // go before the card, and the card must still be able to take it out of its window.
    GObjectPtr<GtkWidget> web_;
    Size size_;
    GObjectPtr<GtkWidget> window_;
    // Focus counts as lost only once the card had it; a card the compositor never
    // focused has nothing to lose.
    bool hadFocus_ = false;
    std::function<void()> onFocusLost_;
    std::function<void(const std::string&)> onNewWindow_;
    std::function<void()> onWebProcessEnded_;
};

}  // namespace tarnwick::platform::gtk
