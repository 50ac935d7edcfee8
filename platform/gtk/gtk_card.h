#pragma once
// The card: a small opaque window beside the tray item that holds a web view, in one of
// three forms, chosen once by what the display offers:
//   - X11: undecorated, above other windows, no taskbar entry, placed by the click or the
//     pointer;
//   - Wayland with layer-shell (KWin, wlroots compositors): a layer surface anchored at the
//     screen edge and corner nearest the click, without a title bar;
//   - other Wayland compositors (GNOME), which place windows themselves: a small titled
//     window the user can move.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// How a layer surface of `size` is anchored on a monitor with `geometry` (logical pixels):
// to the screen edge nearest `point` (the panel the click came from) and the corner on the
// point's side of it, its edge at the point's distance from that screen edge, and moved
// along it so that it is centred on the point where it fits. Without a point, the top right
// corner. `panel` is the thickness of the desktop's panel where known (0 otherwise): a point
// within it (a host that sends the pointer's position, which is on the icon) puts the card's
// edge at the panel's inner edge instead, since the compositor keeps layer surfaces off only
// panels that are layer surfaces themselves.
struct CardAnchor {
    bool top = true;    // else bottom
    bool right = true;  // else left
    int marginX = 0;    // from the anchored left or right edge
    int marginY = 0;    // from the anchored top or bottom edge
    bool operator==(const CardAnchor&) const = default;
};
CardAnchor cardAnchor(std::optional<Point> point, Size size, Rect geometry, int panel = 0);

// The unit a tray host's point comes in where the pointer cannot tell (Wayland). KDE
// Plasma's tray (5.27) sends the pointer's position in the screen's device pixels, the
// logical ones times the scale; GTK hosts and the others send logical pixels.
enum class HostUnit { Logical, Device };
HostUnit waylandHostUnit(std::string_view currentDesktop);

// Whether XDG_CURRENT_DESKTOP's list (`currentDesktop`, such as "ubuntu:GNOME") names `name`.
bool desktopIs(std::string_view currentDesktop, std::string_view name);

// A tray host's point in logical pixels. Hosts differ in the unit they send: GTK and Qt
// panels on X11 give their own logical pixels, a shell that draws its panel on the X screen
// itself gives device pixels. Where the pointer can be read (`pointer`, logical, X11), the
// click that led here was made there, so the reading nearer to it wins; elsewhere (Wayland)
// `unit` says, from what the desktop is known to send.
Point logicalPoint(Point host, int scale, std::optional<Point> pointer, HostUnit unit = HostUnit::Logical);

// Where a card shown now goes, in logical pixels: by the host's point (`host`, through
// logicalPoint; for a row of the item's menu the core passes the last click's); without one,
// just below the pointer where it can be read (X11), which is by the icon the menu came from
// still; else none, for the work area's corner.
std::optional<Point> cardPoint(std::optional<Point> host, int scale, std::optional<Point> pointer,
                               HostUnit unit = HostUnit::Logical);

// The thickness of KDE Plasma's panels (logical pixels), from its plasmashellrc: the largest
// a panel's view has, 0 where none is given. Plasma's panel is no layer surface, and a Wayland
// client learns its extent nowhere else.
int plasmaPanelThickness(std::string_view plasmashellrc);

// The card's height for page content `content` pixels tall (0 while unmeasured): no taller
// than `largest` nor than the work area, and the largest while the page has not said.
int cardHeight(int content, int largest, int workAreaHeight);

enum class CardForm { Placed, LayerSurface, CompositorPlaced };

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
    void setDismissHandler(std::function<void()> handler) override;
    void setNewWindowHandler(std::function<void(const std::string& url)> handler) override;
    void setWebProcessEndedHandler(std::function<void()> handler) override;

    GtkWindow* window() const { return GTK_WINDOW(window_.get()); }
    CardForm form() const { return form_; }

    struct Signals;

private:
    // A reference of our own to the content's widget: whoever owns the web view may let it
    // go before the card, and the card must still be able to take it out of its window.
    GObjectPtr<GtkWidget> web_;
    // The largest card; its width is the card's width.
    Size size_;
    // What the page's content measured last (0 for not yet), and the height the card has.
    int contentHeight_ = 0;
    int height_ = 0;
    // Where the card was last placed, so that a change of height keeps its edge by the
    // icon: the anchor point in logical pixels and its monitor.
    std::optional<Point> placedAt_;
    GObjectPtr<GdkMonitor> placedOn_;
    // The desktop's panel thickness where it says (KDE Plasma), read at each show.
    int panel_ = 0;
    void place();
    void fitHeight();
    CardForm form_ = CardForm::Placed;
    GObjectPtr<GtkWidget> window_;
    // Focus counts as lost only once the card had it; a card the compositor never
    // focused has nothing to lose.
    bool hadFocus_ = false;
    std::function<void()> onFocusLost_;
    std::function<void()> onDismiss_;
    std::function<void(const std::string&)> onNewWindow_;
    std::function<void()> onWebProcessEnded_;
};

}  // namespace tarnwick::platform::gtk
