#pragma once
// What the menu-bar monitor needs from the platform: an item in the system tray with the
// number of agents waiting, a small card window beside it that holds a web view, and the
// system's notification server. The core's MenuBar decides what is shown, when and why;
// these objects only carry it out. On Linux: a StatusNotifierItem with a dbusmenu and
// org.freedesktop.Notifications over GDBus, and an undecorated GTK window.
//
// Threads: every call here is made on the main thread, and every handler is called on the
// main thread, never from inside the call that installed it. A handler may call back into
// the object that called it (for example close the card from its focus-loss handler).
//
// Lifetime: the core owns what the factory hands out and keeps it for the rest of the
// process; handlers are set once, right after creation.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace tarnwick::platform {

// A point on the screen in the coordinates the tray host gave (device pixels, which the
// platform converts to its own where it places a window).
struct Point {
    int x = 0;
    int y = 0;
};

// The permission to take focus that the desktop handed over with a user's action, so a
// window raised in answer is let through focus-stealing prevention and on Wayland. Either
// part may be missing; both missing means "no activation is known", and the platform then
// raises the window as well as it can.
struct Activation {
    // An XDG activation token or an X11 startup id.
    std::string token;
    // The X server time of the event that led here; 0 when unknown.
    std::uint32_t timestamp = 0;

    bool empty() const { return token.empty() && timestamp == 0; }
};

// ---- Status item -------------------------------------------------------------------------

struct StatusItemOptions {
    // The item's name as the host lists it. Stays the same for the life of the item.
    std::string title;
    // The picture, by the symbol's name ("square.grid.2x2"); the platform maps it to an
    // image of its own that travels in the bundle, with a second one of a different shape
    // for while the item asks for attention.
    std::string icon;
    // Said by screen readers for the icon.
    std::string accessibleName;
};

// A click on the item itself (the host's Activate).
struct StatusItemActivation {
    // Where the click was, as the host said. A host that does not know sends 0, 0, and the
    // platform passes that on unchanged: deciding what such a point means is the core's.
    std::optional<Point> point;
    Activation activation;
};

// One row of the item's menu, as the core composes it. The platform presents the rows in
// order; how a host draws them (mnemonics, fonts) is the platform's.
struct StatusMenuEntry {
    enum class Kind { Action, Separator };
    // Greater than 0, unique within the menu, and the same for the same thing from one menu
    // to the next, so a host that holds a row across an update still chooses what it showed.
    int id = 0;
    Kind kind = Kind::Action;
    std::string label;  // shown as it is: no character has a meaning of its own

    bool operator==(const StatusMenuEntry&) const = default;
};

class StatusItem {
public:
    virtual ~StatusItem() = default;

    // The short text beside the icon ("" for none; " 2" for two agents waiting). Where the
    // host shows no label, nothing shows it. The platform tells the host only when the text
    // differs from what it last told.
    virtual void setLabel(const std::string& label) = 0;
    // A few characters drawn over the picture ("" for none; "3", "9+"), for the hosts that
    // show no label; told to the host only when it changes.
    virtual void setBadge(const std::string& text) = 0;
    // The tooltip's text ("" for none); told to the host only when it changes.
    virtual void setToolTip(const std::string& text) = 0;
    // Whether the item asks for the user's attention (a host that shows no label shows
    // this); told to the host only when it changes.
    virtual void setNeedsAttention(bool needsAttention) = 0;
    // The item's menu. Every call is a new layout the host is told of, so the core calls
    // it only when the rows changed.
    virtual void setMenu(std::vector<StatusMenuEntry> entries) = 0;

    // Called for each click on the item.
    virtual void setActivateHandler(std::function<void(const StatusItemActivation&)> handler) = 0;
    // Called when the user chose a row of the menu, with its id.
    virtual void setMenuHandler(std::function<void(int id, const Activation& activation)> handler) = 0;

    // Whether a tray host shows the item now. False while no host is on the bus; the
    // item registers again by itself when one comes (a desktop shell that restarts).
    virtual bool hosted() const = 0;
};

// ---- Card ------------------------------------------------------------------------------

struct CardOptions {
    Size size{380, 480};
};

class Card {
public:
    virtual ~Card() = default;

    // Shows the card and gives it the keyboard, with the activation the desktop handed over.
    // With `below`, it is placed by that point (given as the host gave it, see Point):
    // below it, or, where the desktop offers edge-anchored surfaces, at the screen edge and
    // corner nearest to it. Without one, by the pointer where the platform can read it, and
    // at the top right of the work area otherwise. Either way it is kept inside the work
    // area of the monitor it lands on. Where the platform cannot place windows at all, the
    // compositor places it, as a small window the user can move.
    virtual void show(std::optional<Point> below, const Activation& activation) = 0;
    // Hides the card; its web view and page stay as they are.
    virtual void close() = 0;
    virtual bool shown() const = 0;

    // The card lost the keyboard focus to another window or to the tray host, while shown.
    // The card stays shown until the core closes it.
    virtual void setFocusLostHandler(std::function<void()> handler) = 0;
    // The user asked the card to go (Escape, or a close button where the platform draws
    // one). The card stays shown until the core closes it.
    virtual void setDismissHandler(std::function<void()> handler) = 0;
    // The page in the card asked for a new window (a link with a target, window.open);
    // gets the requested URL. The card never opens a window of its own.
    virtual void setNewWindowHandler(std::function<void(const std::string& url)> handler) = 0;
    // The web process behind the card's page ended (it crashed, or was killed), so the card
    // shows no page until it loads one again.
    virtual void setWebProcessEndedHandler(std::function<void()> handler) = 0;
};

// ---- Notifications -------------------------------------------------------------------------

struct NotificationAction {
    std::string identifier;  // reported back when chosen; "default" is reserved for the body
    std::string title;       // the button's text
};

struct Notification {
    // Ours ("ask-12", "group-…", "limit-…"). Posting an identifier that is already shown
    // replaces that notification.
    std::string identifier;
    std::string title;
    std::string subtitle;  // "" for none; where the platform has no subtitle it heads the body
    std::string body;
    // The buttons, in order. A server without actions shows none.
    std::vector<NotificationAction> actions;
    // Whether a click on the notification itself is reported, as the action "default".
    bool defaultAction = true;
    // Handed back with a response, as they were posted.
    std::string category;
    std::map<std::string, std::string> userInfo;
};

struct NotificationResponse {
    std::string identifier;  // ours, as posted
    std::string category;
    std::map<std::string, std::string> userInfo;
    std::string action;  // an action's identifier, or "default" for a click on the body
    Activation activation;
};

struct NotificationCapabilities {
    bool actions = false;     // buttons and clicks can be reported
    bool bodyMarkup = false;  // the server reads markup in the body (the platform escapes text)
};

class NotificationCentre {
public:
    virtual ~NotificationCentre() = default;

    // What the current notification server can do; nothing while it is not known yet or
    // no server is on the bus.
    virtual std::optional<NotificationCapabilities> capabilities() const = 0;

    // Shows a notification at once; best effort, nothing comes back. Text is shown as
    // text: the platform escapes whatever the server would read as markup.
    virtual void post(const Notification& notification) = 0;
    // Removes the notifications shown under these identifiers of ours; unknown ones are
    // ignored. One that was posted but is not on screen yet is removed when it arrives.
    virtual void withdraw(const std::vector<std::string>& identifiers) = 0;

    // Called when the user chose a button of one of our notifications or clicked its body;
    // never for another program's notifications.
    virtual void setResponseHandler(std::function<void(const NotificationResponse&)> handler) = 0;
    // Called when another program took over as the notification server (or the first one
    // came). Whatever the old server showed is gone from the platform's books.
    virtual void setServerChangedHandler(std::function<void()> handler) = 0;
};

// ---- The factory ---------------------------------------------------------------------------

class Tray {
public:
    virtual ~Tray() = default;
    // The item appears on the tray host at once, or when a host comes.
    virtual std::unique_ptr<StatusItem> createStatusItem(const StatusItemOptions& options) = 0;
    // An opaque window without taskbar entry that stays above others, holding `content`
    // (made with Ui::createWebView) filling it, drawn in the theme's window colour where the
    // page paints nothing. Hidden until shown.
    virtual std::unique_ptr<Card> createCard(const CardOptions& options, WebView& content) = 0;
    // The one notification centre of the process.
    virtual NotificationCentre& notifications() = 0;
};

}  // namespace tarnwick::platform
