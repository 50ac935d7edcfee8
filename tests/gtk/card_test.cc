// The card window on a real display: where it lands, what it tells the core (focus lost, new
// window asked for, web process gone), and a web view that shares the main view's process
// without its bridge.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtk_test_support.h"
#include "platform/gtk/gtk_card.h"

namespace tarnwick::test {
namespace {

using platform::Point;
using platform::WebViewOptions;
using platform::gtk::CardGtk;
using platform::gtk::Rect;
using platform::gtk::WebViewGtk;
using platform::gtk::cardFrame;

// cardFrame() centres the card on the click and puts its top edge at the click's height, then
// pushes it back inside the work area. For a click at (1830, 12) the left edge would be 1830 - 190
// = 1640, but the limit is 1920 - 380 = 1540, and the top moves from 12 to 27, where the work area
// begins.
TEST(CardTest, FramesLandInsideTheWorkArea) {
    struct Case {
        const char* what;
        std::optional<Point> point;
        Rect workArea;
        int x, y;
    };
    // Limits count from the work area's own origin: on the second monitor, no point gives 1920 +
    // 1280 - 380 = 2820. In the work area of 300 by 400 the right limit is -80 and the bottom
    // limit -80 too; the left and top edges win, so the card starts at (0, 0) and sticks out at
    // the far sides.
    const Case cases[] = {
        {"below a click near the right edge", Point{1830, 12}, {0, 27, 1920, 1173}, 1540, 27},
        {"below a click near the left edge", Point{100, 30}, {0, 27, 1920, 1173}, 0, 30},
        {"centred below a click", Point{960, 40}, {0, 27, 1920, 1173}, 770, 40},
        {"no point: top right", std::nullopt, {0, 27, 1920, 1173}, 1540, 27},
        {"a bottom panel", Point{960, 1190}, {0, 0, 1920, 1160}, 770, 680},
        {"a second monitor", Point{2500, 5}, {1920, 0, 1280, 1024}, 2310, 5},
        {"no point on a second monitor", std::nullopt, {1920, 0, 1280, 1024}, 2820, 0},
        {"a work area smaller than the card", Point{150, 10}, {0, 0, 300, 400}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rect frame = cardFrame(c.point, {380, 480}, c.workArea);
        EXPECT_EQ(frame.x, c.x);
        EXPECT_EQ(frame.y, c.y);
        // The size is passed through untouched, even where the work area is smaller. Shrinking to
        // fit is the task of cardHeight().
        EXPECT_EQ(frame.width, 380);
        EXPECT_EQ(frame.height, 480);
    }
}

TEST(CardTest, PointsAndHeights) {
    using platform::gtk::cardHeight;
    using platform::gtk::logicalPoint;
    struct PointCase {
        const char* what;
        Point host;
        int scale;
        std::optional<Point> pointer;
        Point logical;
    };
    // At scale 2 the host's point may be in either unit, and the pointer decides. 2897 halved is
    // 1448, two pixels from the pointer at 1450, so it is taken as device pixels; 1448 is already
    // that near, while its half, 724, is far off, so it stays. Without a pointer nothing is
    // halved.
    const PointCase points[] = {
        {"scale 1 leaves it alone", {900, 10}, 1, Point{905, 12}, {900, 10}},
        {"device pixels nearer the pointer when halved", {2897, 20}, 2, Point{1450, 12}, {1448, 10}},
        {"logical pixels already", {1448, 10}, 2, Point{1450, 12}, {1448, 10}},
        {"no pointer (Wayland): logical", {1448, 10}, 2, std::nullopt, {1448, 10}},
    };
    for (const PointCase& c : points) {
        SCOPED_TRACE(c.what);
        const Point p = logicalPoint(c.host, c.scale, c.pointer);
        EXPECT_EQ(p.x, c.logical.x);
        EXPECT_EQ(p.y, c.logical.y);
    }
    // On Wayland the desktop says: Plasma's tray sends the pointer's position in device
    // pixels (a click at logical (1080, 773) at scale 2 arrived as (2160, 1546)).
    using platform::gtk::HostUnit;
    using platform::gtk::waylandHostUnit;
    EXPECT_EQ(waylandHostUnit("KDE"), HostUnit::Device);
    // The desktop name is a colon-separated list, and one entry that is exactly KDE is enough.
    // "KDEish" shows that a search for the letters alone would be wrong.
    EXPECT_EQ(waylandHostUnit("GNOME:KDE"), HostUnit::Device);
    EXPECT_EQ(waylandHostUnit("GNOME"), HostUnit::Logical);
    EXPECT_EQ(waylandHostUnit("KDEish"), HostUnit::Logical);
    EXPECT_EQ(waylandHostUnit(""), HostUnit::Logical);
    // A stated unit settles the matter without a pointer: (2160, 1546) halves to (1080, 773). At
    // scale 1 the same unit changes nothing.
    const Point plasma = logicalPoint({2160, 1546}, 2, std::nullopt, HostUnit::Device);
    EXPECT_EQ(plasma.x, 1080);
    EXPECT_EQ(plasma.y, 773);
    const Point plasmaAt1 = logicalPoint({1075, 770}, 1, std::nullopt, HostUnit::Device);
    EXPECT_EQ(plasmaAt1.x, 1075);
    EXPECT_EQ(plasmaAt1.y, 770);
    // Plasma's panel thickness, from its settings as it writes them.
    using platform::gtk::plasmaPanelThickness;
    // The thickness is read from a PlasmaViews panel section; the key in the later [Updates]
    // section plays no part.
    EXPECT_EQ(plasmaPanelThickness("[PlasmaViews][Panel 2][Defaults]\nthickness=44\n\n[Updates]\nperformed=x\n"), 44);
    // Two panels, 36 and then 52, give 52. The carriage returns in the first section do not keep
    // the second from being read.
    EXPECT_EQ(plasmaPanelThickness("[PlasmaViews][Panel 2][Defaults]\r\nthickness=36\r\n"
                                   "[PlasmaViews][Panel 9][Horizontal1920]\nthickness=52\n"), 52);
    EXPECT_EQ(plasmaPanelThickness("[Other]\nthickness=44\n"), 0);
    // A value with a unit, a negative one and an absurdly large one are all refused. 0 stands for
    // "not known", the same answer as for a file without panel sections or an empty one.
    EXPECT_EQ(plasmaPanelThickness("[PlasmaViews][Panel 2][Defaults]\nthickness=44px\nthickness=-3\nthickness=99999\n"), 0);
    EXPECT_EQ(plasmaPanelThickness(""), 0);
    // Where the card goes for a click and, without one, for a menu row.
    using platform::gtk::cardPoint;
    struct PlaceCase {
        const char* what;
        std::optional<Point> host, pointer, point;
    };
    // The host's point comes first even when a pointer is known. Failing that, the point is one
    // pixel below the pointer, 700 becoming 701, so the card's top edge does not start under it.
    // With neither there is no point, which cardFrame() and cardAnchor() place at the top right.
    const PlaceCase places[] = {
        {"a click: the host's point", Point{1200, 756}, Point{1190, 700}, Point{1200, 756}},
        {"no point on X11: below the pointer", std::nullopt, Point{1190, 700}, Point{1190, 701}},
        {"no point on Wayland: the corner", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const PlaceCase& c : places) {
        SCOPED_TRACE(c.what);
        const std::optional<Point> p = cardPoint(c.host, 1, c.pointer);
        // Must stop the test on a mismatch, because the block below dereferences both optionals
        // after looking at `p` alone.
        ASSERT_EQ(p.has_value(), c.point.has_value());
        if (p) {
            EXPECT_EQ(p->x, c.point->x);
            EXPECT_EQ(p->y, c.point->y);
        }
    }
    struct HeightCase {
        int content, workArea, height;
    };
    // A content height of 0 means it is not known yet and gives the full 480. Otherwise the
    // smallest limit wins: 700 is cut to 480, or to 300 in a work area of 300. A work area of 0
    // sets no limit, so 212 stays 212.
    const HeightCase heights[] = {
        {0, 1000, 480}, {212, 1000, 212}, {700, 1000, 480}, {700, 300, 300}, {212, 0, 212},
    };
    for (const HeightCase& c : heights) {
        EXPECT_EQ(cardHeight(c.content, 480, c.workArea), c.height) << c.content << " in " << c.workArea;
    }
}

// Owns a card and the web view it shows. The card is built on a reference to the view, so the view
// is made first and goes last.
struct CardFixture {
    CardFixture() {
        content = std::make_unique<WebViewGtk>(WebViewOptions{});
        card = std::make_unique<CardGtk>(platform::CardOptions{}, *content);
    }
    ~CardFixture() {
        card.reset();
        content.reset();
        // The explicit resets above keep the same order as the members' own destruction would, but
        // they let this call run when both objects are gone. What they leave in the event queue is
        // then not carried into the next test.
        drainEvents();
    }
    bool showAndWait(std::optional<Point> point) {
        card->show(point, {});
        // Being mapped and being active are separate steps, and both come from the display some
        // time after show() returns. The focus test in particular needs a card that really had the
        // focus before another window takes it.
        return spinUntil([&] { return gtk_widget_get_mapped(content->widget()) &&
                                      gtk_window_is_active(card->window()); });
    }
    std::unique_ptr<WebViewGtk> content;
    std::unique_ptr<CardGtk> card;
};

TEST(CardTest, LayerSurfacesAreAnchoredAtTheEdgeAndCornerNearestTheClick) {
    using platform::gtk::CardAnchor;
    using platform::gtk::cardAnchor;
    struct Case {
        const char* what;
        std::optional<Point> point;
        Rect monitor;
        CardAnchor anchor;
    };
    const Rect screen{0, 0, 1280, 800};
    // An anchor reads: at the top, at the right, horizontal margin, vertical margin. The edge
    // nearest the click gets the distance to the click as its margin; along the other direction
    // the card is centred on the click and margins do not go below 0. For (900, 756) the bottom is
    // nearest, at 800 - 756 = 44, and the right margin is 1280 - 900 - 190 = 190.
    const Case cases[] = {
        {"no point: top right", std::nullopt, screen, {true, true, 0, 0}},
        {"above a bottom panel's tray at the right", Point{1200, 756}, screen, {false, true, 0, 44}},
        {"above a bottom panel, off the corner", Point{900, 756}, screen, {false, true, 1280 - 900 - 190, 44}},
        {"below a top panel at the left", Point{300, 30}, screen, {true, false, 300 - 190, 30}},
        {"a click at the very top left", Point{20, 10}, screen, {true, false, 0, 10}},
        {"beside a panel at the left side, low", Point{48, 500}, screen, {false, false, 48, 800 - 500 - 240}},
        {"beside a panel at the right side", Point{1232, 400}, screen, {true, true, 48, 400 - 240}},
        {"a panel at the right side, high", Point{1232, 100}, screen, {true, true, 48, 0}},
        {"a second monitor", Point{1280 + 1000, 1040}, Rect{1280, 0, 1920, 1080}, {false, true, 1920 - 1000 - 190, 40}},
        {"a point far from every edge keeps the card on the screen", Point{640, 390}, screen, {true, false, 640 - 190, 320}},
    };
    // In the last row the top is nearer than the bottom, 390 against 410, and left and right tie
    // at 640, which goes to the left. The top margin would be 390 but stops at 800 - 480 = 320, so
    // the card's lower end stays on the screen.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cardAnchor(c.point, {380, 480}, c.monitor), c.anchor);
    }
    // The pointer's position inside a panel of known thickness: the card's edge at the
    // panel's inner edge; a point beyond it (a host that says where a popup goes) as it is.
    const Case inPanel[] = {
        {"a click on a bottom panel's icon", Point{1075, 770}, screen, {false, true, 1280 - 1075 - 190, 44}},
        {"a click low on the icon", Point{1075, 790}, screen, {false, true, 1280 - 1075 - 190, 44}},
        {"a click on an icon in the bottom panel's corner", Point{1250, 790}, screen, {false, true, 0, 44}},
        {"above the panel", Point{1075, 700}, screen, {false, true, 1280 - 1075 - 190, 100}},
        {"a click on a left panel's icon", Point{20, 400}, screen, {true, false, 44, 400 - 240}},
        {"a click on a top panel's icon", Point{300, 12}, screen, {true, false, 300 - 190, 44}},
    };
    for (const Case& c : inPanel) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cardAnchor(c.point, {380, 480}, c.monitor, 44), c.anchor);
    }
}

// The pointer of the test display, moved as a user would.
void movePointer(int x, int y) {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gdk_device_warp(pointer, gdk_display_get_default_screen(display), x, y);
    // Waits until the display server has handled the warp. Without it the card could still be
    // placed by the pointer's old position.
    gdk_display_sync(display);
}

TEST(CardTest, ShowsUndecoratedWithoutTaskbarEntryWhereAsked) {
    CardFixture f;
    EXPECT_FALSE(f.card->shown());
    // Without a point (a menu row), by the pointer, which is by the tray icon still.
    movePointer(1800, 40);
    ASSERT_TRUE(f.showAndWait(std::nullopt));
    EXPECT_TRUE(f.card->shown());
    // The same window is asked again after close() and a second show, so closing the card must not
    // destroy it.
    GtkWindow* window = f.card->window();
    EXPECT_FALSE(gtk_window_get_decorated(window));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));
    EXPECT_EQ(gtk_widget_get_allocated_width(f.content->widget()), 380);
    EXPECT_EQ(gtk_widget_get_allocated_height(f.content->widget()), 480);

    // The display has no panel, so the work area is the whole 1920 by 1200 screen.
    int x = -1, y = -1;
    gtk_window_get_position(window, &x, &y);
    // The pointer at 1800 would put the left edge at 1800 - 190 = 1610; the screen's right edge
    // holds it at 1540. The top is the pointer's 40 plus the one pixel that cardPoint() adds.
    EXPECT_EQ(x, 1920 - 380);
    EXPECT_EQ(y, 41);

    f.card->close();
    EXPECT_FALSE(f.card->shown());
    ASSERT_TRUE(f.showAndWait(Point{1000, 500}));
    gtk_window_get_position(window, &x, &y);
    // Far from every edge the card is simply centred on the click: 810 to 1190 across and 500 to
    // 980 down, inside the screen of 1920 by 1200.
    EXPECT_EQ(x, 1000 - 190);
    EXPECT_EQ(y, 500);
}

// The card is an opaque rectangle in the theme's window colour, light or dark; the page
// draws over it.
TEST(CardTest, IsOpaqueInTheThemesWindowColour) {
    CardFixture f;
    GtkSettings* settings = gtk_settings_get_default();
    // Reads the colour the engine fills in behind the page, as opposed to `theme` below, which
    // asks the window's style. The test is about the two agreeing.
    auto background = [&] {
        GdkRGBA colour{};
        webkit_web_view_get_background_color(f.content->view(), &colour);
        return colour;
    };
    auto theme = [&] {
        GdkRGBA colour{};
        gtk_style_context_lookup_color(gtk_widget_get_style_context(GTK_WIDGET(f.card->window())), "theme_bg_color",
                                       &colour);
        return colour;
    };
    ASSERT_TRUE(f.showAndWait(Point{1000, 500}));
    const GdkRGBA light = background();
    EXPECT_EQ(light.alpha, 1.0);
    const GdkRGBA themed = theme();
    // The engine keeps eight bits a channel.
    EXPECT_NEAR(light.red, themed.red, 1.0 / 255);
    EXPECT_NEAR(light.green, themed.green, 1.0 / 255);
    EXPECT_NEAR(light.blue, themed.blue, 1.0 / 255);
    // Guards the comparison above: a colour that is not found in the theme leaves `themed` all
    // zero, and two black values would agree as well.
    EXPECT_GT(light.red, 0.8);
    // The system visual, not one with an alpha channel, so the window itself cannot be
    // see-through.
    EXPECT_EQ(gtk_widget_get_visual(GTK_WIDGET(f.card->window())),
              gdk_screen_get_system_visual(gdk_screen_get_default()));

    // This setting belongs to the whole process, not to the card, and would carry over to later
    // tests.
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    const bool darkened = spinUntil([&] { return background().red < 0.4; });
    const GdkRGBA dark = background();
    // Put back before the ASSERT below, which leaves the test when it fails. For the same reason
    // the dark colour is sampled first, while it still applies.
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    ASSERT_TRUE(darkened);
    EXPECT_EQ(dark.alpha, 1.0);
    ASSERT_TRUE(spinUntil([&] { return background().red > 0.8; }));
}

TEST(CardTest, TellsWhenAnotherWindowTakesTheFocusAndStaysUntilClosed) {
    CardFixture f;
    int lost = 0;
    f.card->setFocusLostHandler([&] { ++lost; });
    ASSERT_TRUE(f.showAndWait(std::nullopt));
    // Taking the focus while being shown must not be reported as losing it.
    EXPECT_EQ(lost, 0);

    ShownView other;
    ASSERT_TRUE(spinUntil([&] { return lost == 1; }));
    // The card reports the loss and does nothing more; it stays up until close() is called.
    EXPECT_TRUE(f.card->shown());
    f.card->close();
    drainEvents();
    // Closing adds no second report, so whoever closes the card from the handler is not called
    // again for it.
    EXPECT_EQ(lost, 1);
}

TEST(CardTest, HandsNewWindowRequestsAndAnEndedWebProcessToTheCore) {
    CardFixture f;
    std::vector<std::string> asked;
    int ended = 0;
    f.card->setNewWindowHandler([&](const std::string& url) { asked.push_back(url); });
    f.card->setWebProcessEndedHandler([&] { ++ended; });
    // Lets the page call window.open() from a script; without this WebKit wants a user's click
    // first, which this test does not make.
    webkit_settings_set_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(f.content->view()), TRUE);
    ASSERT_TRUE(f.showAndWait(std::nullopt));
    ASSERT_TRUE(loadHtmlAndWait(*f.content, "<p>card</p>"));

    // The page gets null because the engine opens no window itself: the request goes to the
    // handler as a URL. The query and the fragment are there to show that it arrives whole.
    EXPECT_EQ(callAndWait(*f.content, "return String(window.open('http://localhost:1/?t=123#x'));"),
              "null");
    ASSERT_TRUE(spinUntil([&] { return !asked.empty(); }));
    EXPECT_EQ(asked, (std::vector<std::string>{"http://localhost:1/?t=123#x"}));

    webkit_web_view_terminate_web_process(f.content->view());
    // Waits for the count to reach 1, as the end of the process is reported through the event loop
    // and not by the call above.
    ASSERT_TRUE(spinUntil([&] { return ended == 1; }));
}

// The window is as tall as the page's content, up to 480, following it as it changes; on a
// bottom panel (here: a point below the screen) its bottom edge stays where it was.
TEST(CardTest, IsAsTallAsItsContent) {
    CardFixture f;
    GtkWindow* window = f.card->window();
    auto height = [&] {
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        return h;
    };
    auto bottom = [&] {
        int x = 0, y = 0;
        gtk_window_get_position(window, &x, &y);
        return y + height();
    };
    // A point below the screen, which is 1200 high, presses the card against the bottom edge, so
    // any error in keeping that edge shows up in bottom().
    ASSERT_TRUE(f.showAndWait(Point{900, 1300}));
    // The margin is set to 0 so that the page's height is exactly that of the div, 212.
    ASSERT_TRUE(loadHtmlAndWait(*f.content, "<body style='margin:0'><div id=d style='height:212px'></div></body>"));
    ASSERT_TRUE(spinUntil([&] { return height() == 212; }));
    EXPECT_TRUE(spinUntil([&] { return gtk_widget_get_allocated_height(f.content->widget()) == 212; }));
    // Size and position are polled separately, since the window may be seen resized before it is
    // moved. At 212 high the top belongs at 988, at 480 at 720 and at 300 at 900; the bottom is at
    // 1200 each time.
    ASSERT_TRUE(spinUntil([&] { return bottom() == 1200; }));
    // 700 is more than the card allows, so it grows to 480 and the page has to scroll. The change
    // to 300 afterwards shows that it also shrinks from the limit.
    callAndWait(*f.content, "document.getElementById('d').style.height = '700px'; return '';");
    ASSERT_TRUE(spinUntil([&] { return height() == 480; }));
    ASSERT_TRUE(spinUntil([&] { return bottom() == 1200; }));
    callAndWait(*f.content, "document.getElementById('d').style.height = '300px'; return '';");
    ASSERT_TRUE(spinUntil([&] { return height() == 300; }));
    ASSERT_TRUE(spinUntil([&] { return bottom() == 1200; }));
}

TEST(CardTest, ARelatedViewGetsNoneOfTheMainViewsBridge) {
    WebViewOptions mainOptions;
    mainOptions.userScript = "window.bridged = true;";
    mainOptions.messageHandler = "tarnwick";
    WebViewGtk mainView(mainOptions);
    WebViewOptions cardOptions;
    // Has to point at a view that outlives the card's; mainView is declared first and so destroyed
    // last.
    cardOptions.relatedTo = &mainView;
    WebViewGtk cardView(cardOptions);

    EXPECT_EQ(webkit_web_view_get_context(cardView.view()), webkit_web_view_get_context(mainView.view()));
    // WebKit keeps injected scripts and message handlers in the user content manager. Sharing the
    // context but not this object is what keeps the bridge out of the card.
    EXPECT_NE(webkit_web_view_get_user_content_manager(cardView.view()),
              webkit_web_view_get_user_content_manager(mainView.view()));

    // Each step of the && chain guards the next, so a view without any handlers yields "undefined"
    // instead of throwing an error.
    const std::string probe =
        "return typeof window.bridged + ' ' + typeof (window.webkit && window.webkit.messageHandlers"
        " && window.webkit.messageHandlers.tarnwick);";
    ASSERT_TRUE(loadHtmlAndWait(mainView, "<p>main</p>"));
    ASSERT_TRUE(loadHtmlAndWait(cardView, "<p>card</p>"));
    // Shows first that the probe does find a bridge where there is one; otherwise "undefined
    // undefined" for the card would prove nothing.
    EXPECT_EQ(callAndWait(mainView, probe), "boolean object");
    EXPECT_EQ(callAndWait(cardView, probe), "undefined undefined");
}

}  // namespace
}  // namespace tarnwick::test

namespace tarnwick::test {
namespace {

// Run by CTest with GDK_SCALE=2 (gtk.ScaledCard). Hosts send their point in logical pixels
// (xfce4-panel, a GTK program scaled itself) or in the screen's device pixels; the pointer,
// still on the icon, tells which, and the window is placed in logical pixels.
TEST(ScaledCardTest, ConvertsTheHostsPointToLogicalPixelsOnce) {
    GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    if (gdk_monitor_get_scale_factor(monitor) != 2) GTEST_SKIP() << "needs GDK_SCALE=2";
    GdkRectangle area;
    // The work area is in logical pixels, like the pointer and the expected positions; the host's
    // point is the one value that may be in device pixels.
    gdk_monitor_get_workarea(monitor, &area);
    struct Case {
        const char* what;
        Point pointer;  // logical
        Point host;
        int x, y;
    };
    // The first two rows describe the same click in both units, (1000, 40) halved and (500, 20) as
    // it is, and must end at the same place. The rows near the right edge do the same where the
    // card is held at the work area's border, with 2 * (width - 30) against width - 30.
    const Case cases[] = {
        {"a host speaking device pixels", {500, 20}, {1000, 40}, 500 - 190, 20},
        {"a host speaking logical pixels", {500, 20}, {500, 20}, 500 - 190, 20},
        {"logical, near the right edge", {area.width - 30, 12}, {area.width - 30, 12}, area.x + area.width - 380, 12},
        {"device, near the right edge", {area.width - 30, 12}, {2 * (area.width - 30), 24}, area.x + area.width - 380, 12},
    };
    CardFixture f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The pointer has to be in place before the card is shown, because the unit of the host's
        // point is judged by its distance to the pointer.
        movePointer(c.pointer.x, c.pointer.y);
        ASSERT_TRUE(f.showAndWait(c.host));
        int x = -1, y = -1;
        gtk_window_get_position(f.card->window(), &x, &y);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        // One fixture serves all the rows, so the card is closed here and shown afresh at the next
        // row's point.
        f.card->close();
    }
}

}  // namespace
}  // namespace tarnwick::test
