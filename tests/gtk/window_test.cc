// The main window on a real display: where its frame is kept, that a saved frame comes
// back fitted to the monitors there are, the minimum content size, closing that only
// hides (and says so to whoever listens), the marks kept with the frame, and the icon the
// window manager reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "gtk_test_support.h"
#include "platform/gtk/gtk_ui.h"
#include "platform/gtk/gtk_window.h"
#include "tests/support/temp_dir.h"
// Last: X11's macros (None, Window) would clash with the names above.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace tarnwick::test {
namespace {

using platform::Size;
using platform::WindowOptions;
using platform::gtk::fitFrame;
using platform::gtk::FittedFrame;
using platform::gtk::readSavedFrame;
using platform::gtk::WorkArea;
using platform::gtk::SavedFrame;
using platform::gtk::WebViewGtk;
using platform::gtk::WindowGtk;
using platform::gtk::windowStateFile;
using platform::gtk::writeSavedFrame;

// Points XDG_STATE_HOME at a folder of the test's own for its lifetime.
class StateHome {
public:
    // A null value means the variable is unset for the lifetime of the object. The old value is
    // copied into a string first, because the pointer from g_getenv may not survive the g_setenv
    // that follows.
    explicit StateHome(const char* value) {
        if (const char* old = g_getenv("XDG_STATE_HOME")) previous_ = old;
        if (value) {
            g_setenv("XDG_STATE_HOME", value, TRUE);
        } else {
            g_unsetenv("XDG_STATE_HOME");
        }
    }
    ~StateHome() {
        if (previous_) {
            g_setenv("XDG_STATE_HOME", previous_->c_str(), TRUE);
        } else {
            g_unsetenv("XDG_STATE_HOME");
        }
    }

private:
    // Empty when the variable was not set at all, which the destructor needs to tell apart from
    // one set to an empty string.
    std::optional<std::string> previous_;
};

TEST(WindowStateTest, FileLivesUnderXdgStateHome) {
    const std::string home = g_get_home_dir();
    struct Case {
        const char* xdg;
        std::string file;
    };
    // The third case shows that a relative XDG_STATE_HOME is treated like an unset one, so the
    // file lands under the home folder and not under the current directory.
    for (const Case& c : {Case{"/srv/state", "/srv/state/Tarnwick/window.ini"},
                          Case{nullptr, home + "/.local/state/Tarnwick/window.ini"},
                          Case{"relative/state", home + "/.local/state/Tarnwick/window.ini"}}) {
        StateHome state(c.xdg);
        EXPECT_EQ(windowStateFile(), c.file) << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST(WindowStateTest, FramesRoundTripAndKeepOtherGroups) {
    TempDir dir;
    std::string file = dir / "state/Tarnwick/window.ini";
    // Nothing has been written yet, and reading a file that does not exist gives no frame.
    EXPECT_FALSE(readSavedFrame(file, "Tarnwick").has_value());

    // The folders on the way to the file are not there yet, so this first write has to make them.
    // The second write then has to add its group to the file and not replace it, or the read of
    // "Other" below finds nothing.
    ASSERT_TRUE(writeSavedFrame(file, "Other", {{300, 200}, 1, 2}));
    ASSERT_TRUE(writeSavedFrame(file, "Tarnwick", {{1400, 900}, 60, 40}));
    auto saved = readSavedFrame(file, "Tarnwick");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->content.width, 1400);
    EXPECT_EQ(saved->content.height, 900);
    EXPECT_EQ(saved->x, 60);
    EXPECT_EQ(saved->y, 40);
    auto other = readSavedFrame(file, "Other");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->content.width, 300);

    auto text = dir.read("state/Tarnwick/window.ini");
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("[Tarnwick]\nx=60\ny=40\nwidth=1400\nheight=900\n"), std::string::npos)
        << *text;
}

// Whatever the umask, the file is 0600 and its folder 0700, also a folder that was there.
TEST(WindowStateTest, TheFileAndItsFolderArePrivateWhateverTheUmask) {
    TempDir dir;
    const mode_t saved = ::umask(0);
    ::mkdir((dir / "state").c_str(), 0777);
    ::mkdir((dir / "state/Tarnwick").c_str(), 0777);
    const bool written = writeSavedFrame(dir / "state/Tarnwick/window.ini", "Tarnwick", {{1400, 900}, 60, 40});
    ::umask(saved);
    ASSERT_TRUE(written);
    struct stat file {}, folder {};
    ASSERT_EQ(::stat((dir / "state/Tarnwick/window.ini").c_str(), &file), 0);
    ASSERT_EQ(::stat((dir / "state/Tarnwick").c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

// A frame is usable once it has a width and a height that are positive numbers. The position is
// optional and counts only as a pair: x=5 without a y gives a frame with no x either.
TEST(WindowStateTest, UnusableFramesAreIgnored) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* text;
        bool usable;
        bool positioned;
    };
    for (const Case& c : {
             Case{"no group", "[Elsewhere]\nwidth=1\nheight=1\n", false, false},
             Case{"no height", "[Tarnwick]\nwidth=1200\n", false, false},
             Case{"zero width", "[Tarnwick]\nwidth=0\nheight=700\n", false, false},
             Case{"not a number", "[Tarnwick]\nwidth=wide\nheight=700\n", false, false},
             Case{"not a key file", "width 1200\n", false, false},
             Case{"size only", "[Tarnwick]\nwidth=1200\nheight=700\n", true, false},
             Case{"half a position", "[Tarnwick]\nx=5\nwidth=1200\nheight=700\n", true, false},
         }) {
        dir.write("window.ini", c.text);
        auto saved = readSavedFrame(dir / "window.ini", "Tarnwick");
        EXPECT_EQ(saved.has_value(), c.usable) << c.name;
        if (saved) {
            EXPECT_EQ(saved->x.has_value(), c.positioned) << c.name;
        }
    }
}

TEST(WindowFitTest, FramesFitAWorkAreaThatExistsNow) {
    const Size chrome{0, 30};  // a menu bar
    const Size minimum{1000, 640};
    // A laptop's 1280x800 with a 40-pixel panel at the top, and a monitor to its right.
    const std::vector<WorkArea> two = {{0, 40, 1280, 760}, {1280, 0, 1920, 1080}};
    struct Case {
        const char* name;
        SavedFrame frame;
        std::vector<WorkArea> areas;
        std::size_t fallback;
        FittedFrame expected;
    };
    const std::vector<Case> cases = {
        {"first frame taller than the small screen", {{1280, 820}, {}, {}}, two, 0, {{1280, 730}, {}, {}}},
        {"first frame on the big screen stays", {{1280, 820}, {}, {}}, two, 1, {{1280, 820}, {}, {}}},
        {"saved on the right monitor stays", {{1100, 700}, 1400, 100}, two, 0, {{1100, 700}, 1400, 100}},
        {"sticking out at the bottom moves up", {{1100, 700}, 100, 300}, two, 1, {{1100, 700}, 100, 70}},
        {"above the panel moves below it", {{1000, 640}, 10, 0}, two, 1, {{1000, 640}, 10, 40}},
        {"too big for its monitor shrinks", {{1800, 1000}, 0, 40}, two, 1, {{1280, 730}, 0, 40}},
        {"never below the minimum", {{800, 500}, 1300, 10}, two, 1, {{1000, 640}, 1300, 10}},
        // 1600 by 1000 pixels at scale 2: the window fits, its buttons on the screen.
        {"the minimum yields to a smaller work area", {{1800, 1000}, 0, 40}, {{0, 0, 800, 500}}, 0, {{800, 470}, 0, 0}},
        {"a first frame on a smaller work area", {{1280, 820}, {}, {}}, {{0, 27, 800, 473}}, 0, {{800, 443}, {}, {}}},
        {"saved on a monitor that is gone is centred on one that is here",
         {{1100, 700}, 4000, 2000}, two, 0, {{1100, 700}, 90, 55}},
        {"a fallback beyond the list means the last", {{1280, 820}, {}, {}}, {{0, 0, 1024, 768}}, 5, {{1024, 738}, {}, {}}},
        {"no monitors known: unchanged", {{1280, 820}, 5, 6}, {}, 0, {{1280, 820}, 5, 6}},
    };
    for (const Case& c : cases) {
        const FittedFrame got = fitFrame(c.frame, chrome, minimum, c.areas, c.fallback);
        EXPECT_EQ(got.content.width, c.expected.content.width) << c.name;
        EXPECT_EQ(got.content.height, c.expected.content.height) << c.name;
        EXPECT_EQ(got.x, c.expected.x) << c.name;
        EXPECT_EQ(got.y, c.expected.y) << c.name;
        // The floor never exceeds the area, nor the given minimum.
        if (!c.areas.empty()) {
            EXPECT_LE(got.minimum.width, minimum.width) << c.name;
            EXPECT_LE(got.minimum.height, minimum.height) << c.name;
            EXPECT_LE(got.content.width, std::max(minimum.width, c.frame.content.width)) << c.name;
        }
    }
}

// A window as the launch sequence makes it, with its frame kept under a temporary state
// folder.
class WindowTest : public testing::Test {
protected:
    // The variable is set before any test body runs, so a test can write a saved frame and then
    // have open() find it.
    WindowTest() : state_(dir.path().c_str()) {}
    // The window was built on a reference to the view, so it goes first. Events still queued are
    // handled here, while the temporary folder and the variable are still in place, since members
    // are destroyed only after this body.
    ~WindowTest() override {
        window.reset();
        view.reset();
        drainEvents();
    }

    std::string stateFile() const { return dir / "Tarnwick/window.ini"; }

    // A test that wants a saved frame has to write it before this call. Without one the content
    // starts at 1280x820, and 1000x640 is the minimum.
    void open() {
        view = std::make_unique<WebViewGtk>(platform::WebViewOptions{});
        WindowOptions options{"Tarnwick", {1280, 820}, {1000, 640}, "Tarnwick"};
        window = std::make_unique<WindowGtk>(options, *view, nullptr, nullptr);
        window->present();
        // Mapping happens while the event loop runs, so sizes and positions are worth reading only
        // after this wait.
        ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(view->widget()); }));
    }

    // A resize goes through the window manager and arrives as a later event, so the size is polled
    // while events are handled. False means it had not matched by the time spinUntil gave up.
    bool contentBecomes(Size size) {
        return spinUntil([&] {
            Size now = window->contentSize();
            return now.width == size.width && now.height == size.height;
        });
    }

    // The order matters: state_ is given dir's path in the constructor, so dir has to be built
    // before it.
    TempDir dir;
    StateHome state_;
    std::unique_ptr<WebViewGtk> view;
    std::unique_ptr<WindowGtk> window;
};

TEST_F(WindowTest, SavedFrameIsRestored) {
    ASSERT_TRUE(writeSavedFrame(stateFile(), "Tarnwick", {{1100, 700}, 40, 30}));
    open();
    EXPECT_TRUE(contentBecomes({1100, 700}));
    int x = 0, y = 0;
    gtk_window_get_position(window->window(), &x, &y);
    EXPECT_EQ(x, 40);
    EXPECT_EQ(y, 30);
    EXPECT_STREQ(gtk_window_get_title(window->window()), "Tarnwick");
}

TEST_F(WindowTest, WithoutASavedFrameTheDefaultSizeIsCentred) {
    open();
    EXPECT_TRUE(contentBecomes({1280, 820}));
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window->window(), &x, &y);
    gtk_window_get_size(window->window(), &width, &height);
    GdkRectangle screen;
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    // The centre is compared with that of the whole monitor, taking its origin as 0,0. A panel or
    // a title bar, which gtk_window_get_size leaves out, can shift the window, and the vertical
    // tolerance is twice the horizontal one.
    EXPECT_NEAR(x + width / 2, screen.width / 2, 30);
    EXPECT_NEAR(y + height / 2, screen.height / 2, 60);
}

TEST_F(WindowTest, ResizedFrameIsSaved) {
    open();
    window->setContentSize({1150, 720});
    ASSERT_TRUE(contentBecomes({1150, 720}));
    // Saved on its own shortly after the change settles.
    EXPECT_TRUE(spinUntil([&] {
        // The file is read afresh on each turn. A missing file and one still holding an earlier
        // size both keep the wait going.
        auto saved = readSavedFrame(stateFile(), "Tarnwick");
        return saved && saved->content.width == 1150 && saved->content.height == 720;
    }));
}

TEST_F(WindowTest, ContentNeverGoesBelowTheMinimum) {
    open();
    // Both sides are below the minimum, so each is raised on its own: 800 to 1000 and 500 to 640.
    window->setContentSize({800, 500});
    EXPECT_TRUE(contentBecomes({1000, 640}));
}

TEST_F(WindowTest, SavedFrameBelowTheMinimumComesBackAtTheMinimum) {
    // With no coordinates only the size is saved, so this case is about the minimum and not about
    // placement.
    ASSERT_TRUE(writeSavedFrame(stateFile(), "Tarnwick", {{800, 500}, std::nullopt, std::nullopt}));
    open();
    EXPECT_TRUE(contentBecomes({1000, 640}));
}

// A session on a screen too small for the saved frame (here: a frame larger than the test's
// screen) fits the window to it, but keeps the frame the user set for a larger screen; once
// the user resizes it, that frame is theirs and is saved.
TEST_F(WindowTest, AFrameTheProgramShrankIsNotSaved) {
    ASSERT_TRUE(writeSavedFrame(stateFile(), "Tarnwick", {{2600, 1700}, 0, 0}));
    // As the launch does it: the menu bar arrives before the window first shows, and the
    // frame is fitted again for it.
    view = std::make_unique<WebViewGtk>(platform::WebViewOptions{});
    WindowOptions options{"Tarnwick", {1280, 820}, {1000, 640}, "Tarnwick"};
    window = std::make_unique<WindowGtk>(options, *view, nullptr, nullptr);
    GtkWidget* bar = gtk_menu_bar_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), gtk_menu_item_new_with_label("File"));
    window->setMenuBar(bar, nullptr);
    window->present();
    ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(view->widget()); }));
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
    ASSERT_TRUE(spinUntil([&] {
        const Size now = window->contentSize();
        return now.width <= area.width && now.height <= area.height && now.width > 1000;
    }));
    window->hide();
    auto saved = readSavedFrame(stateFile(), "Tarnwick");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->content.width, 2600);
    EXPECT_EQ(saved->content.height, 1700);

    window->present();
    window->setContentSize({1150, 720});
    ASSERT_TRUE(contentBecomes({1150, 720}));
    EXPECT_TRUE(spinUntil([&] {
        auto now = readSavedFrame(stateFile(), "Tarnwick");
        return now && now->content.width == 1150 && now->content.height == 720;
    }));
}

// A minimum larger than the screen yields to its work area, and so does the web view's own
// size request, so the whole window is on the screen.
TEST_F(WindowTest, TheMinimumYieldsToASmallerScreen) {
    view = std::make_unique<WebViewGtk>(platform::WebViewOptions{});
    WindowOptions options{"Tarnwick", {3000, 2000}, {2500, 1600}, ""};
    window = std::make_unique<WindowGtk>(options, *view, nullptr, nullptr);
    window->present();
    ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(view->widget()); }));
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
    ASSERT_TRUE(spinUntil([&] {
        int width = 0, height = 0;
        gtk_window_get_size(window->window(), &width, &height);
        return width <= area.width && height <= area.height && width > 0;
    }));
    window->setContentSize({2500, 1600});
    drainEvents();
    int requestWidth = 0, requestHeight = 0;
    gtk_widget_get_size_request(view->widget(), &requestWidth, &requestHeight);
    EXPECT_LE(requestWidth, area.width);
    EXPECT_LE(requestHeight, area.height);
    int width = 0, height = 0;
    gtk_window_get_size(window->window(), &width, &height);
    EXPECT_LE(width, area.width);
    EXPECT_LE(height, area.height);
}

TEST_F(WindowTest, ClosingHidesAndKeepsThePage) {
    open();
    int closes = 0;
    window->setClosedHandler([&] { ++closes; });
    ASSERT_TRUE(loadHtmlAndWait(*view, "<p>kept</p>"));
    // The mark lives only in the page's JavaScript, so a reload or a new view would lose it.
    ASSERT_EQ(callAndWait(*view, "window.mark = 'still here'; return 'set'"), "set");
    // The close request is handled from the event loop, not inside this call, hence the wait for
    // the window to hide.
    gtk_window_close(window->window());
    ASSERT_TRUE(spinUntil([&] { return !window->visible(); }));
    EXPECT_EQ(closes, 1);

    window->present();
    EXPECT_TRUE(window->visible());
    EXPECT_EQ(callAndWait(*view, "return window.mark"), "still here");
}

TEST_F(WindowTest, MarksAreKeptWithTheFrameAcrossRuns) {
    open();
    EXPECT_FALSE(window->remembered("closeNoticeGiven"));
    window->remember("closeNoticeGiven");
    window->setContentSize({1150, 720});
    ASSERT_TRUE(contentBecomes({1150, 720}));
    // Writes the frame at once, without waiting for the delayed save. The mark has to survive this
    // write to the same file.
    window->saveFrame();
    window.reset();
    view.reset();

    // A second window and view in the same process stand for the next run. They share nothing with
    // the first pair except the state file.
    open();
    EXPECT_TRUE(window->remembered("closeNoticeGiven"));
    EXPECT_FALSE(window->remembered("somethingElse"));
    EXPECT_TRUE(contentBecomes({1150, 720}));
}

// What a task switcher or a window list reads on X11: the icon's pixels on the window,
// from the bundle's own folder, with no icon installed anywhere on the system.
TEST_F(WindowTest, WindowCarriesTheBundleIconForTheWindowManager) {
    // The XID and Xlib calls below work only on an X11 display.
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "needs X11";
    platform::gtk::useBundleIcons(TARNWICK_BUNDLE_ICON_DIR);
    g_autoptr(GtkIconInfo) info = gtk_icon_theme_lookup_icon(
        gtk_icon_theme_get_default(), platform::gtk::UiGtk::kApplicationIcon, 48, GtkIconLookupFlags(0));
    ASSERT_NE(info, nullptr);
    // An icon of the same name installed on the system would also satisfy the lookup, so the path
    // has to show that it came from the bundle.
    EXPECT_TRUE(std::string(gtk_icon_info_get_filename(info)).starts_with(TARNWICK_BUNDLE_ICON_DIR));
    open();

    // The GdkWindow exists only once the widget is realized, so this has to come after open().
    GdkWindow* toplevel = gtk_widget_get_window(GTK_WIDGET(window->window()));
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(toplevel));
    const Atom icon = XInternAtom(x, "_NET_WM_ICON", False);
    std::vector<long> data;
    ASSERT_TRUE(spinUntil([&] {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* bytes = nullptr;
        if (XGetWindowProperty(x, GDK_WINDOW_XID(toplevel), icon, 0, G_MAXLONG / 4, False, XA_CARDINAL, &type,
                               &format, &items, &after, &bytes) != Success) {
            return false;
        }
        // Format 32 comes as longs, whatever their width.
        if (bytes && format == 32) data.assign(reinterpret_cast<long*>(bytes), reinterpret_cast<long*>(bytes) + items);
        // Xlib allocated the buffer, and its contents have been copied into data by now.
        if (bytes) XFree(bytes);
        return !data.empty();
    }));
    // Width, height, then that many ARGB pixels, for each size given.
    std::vector<long> widths;
    bool opaquePixel = false;
    // Each step skips one whole picture: a 48x48 icon takes 2 + 2304 = 2306 entries, so the next
    // width is at i + 2306. The length is asserted before the pixels are read, so a cut-off
    // picture fails the test and is not read past its end.
    for (std::size_t i = 0; i + 2 <= data.size();) {
        const long w = data[i], h = data[i + 1];
        ASSERT_GT(w, 0);
        ASSERT_LE(i + 2 + w * h, data.size());
        widths.push_back(w);
        // Alpha is the top byte of the 32-bit pixel. The mask is needed because a long may be
        // wider and sign-extended, which leaves further ones above it after the shift.
        for (long p = 0; p < w * h; ++p) opaquePixel |= ((data[i + 2 + p] >> 24) & 0xff) == 0xff;
        i += 2 + w * h;
    }
    EXPECT_FALSE(widths.empty());
    EXPECT_TRUE(opaquePixel) << "an empty picture";
}

}  // namespace
}  // namespace tarnwick::test
