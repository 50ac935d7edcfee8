// The main window on a real display: where its frame is kept, that a saved frame comes
// back, the minimum content size, and closing that only hides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "gtk_test_support.h"
#include "platform/gtk/gtk_window.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {
namespace {

using platform::Size;
using platform::WindowOptions;
using platform::gtk::readSavedFrame;
using platform::gtk::SavedFrame;
using platform::gtk::WebViewGtk;
using platform::gtk::WindowGtk;
using platform::gtk::windowStateFile;
using platform::gtk::writeSavedFrame;

// Points XDG_STATE_HOME at a folder of the test's own for its lifetime.
class StateHome {
public:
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
    std::optional<std::string> previous_;
};

TEST(WindowStateTest, FileLivesUnderXdgStateHome) {
    const std::string home = g_get_home_dir();
    struct Case {
        const char* xdg;
        std::string file;
    };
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
    EXPECT_FALSE(readSavedFrame(file, "Tarnwick").has_value());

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

// A window as the launch sequence makes it, with its frame kept under a temporary state
// folder.
class WindowTest : public testing::Test {
protected:
    WindowTest() : state_(dir.path().c_str()) {}
    ~WindowTest() override {
        window.reset();
        view.reset();
        drainEvents();
    }

    std::string stateFile() const { return dir / "Tarnwick/window.ini"; }

    void open() {
        view = std::make_unique<WebViewGtk>(platform::WebViewOptions{});
        WindowOptions options{"Tarnwick", {1280, 820}, {1000, 640}, "Tarnwick"};
        window = std::make_unique<WindowGtk>(options, *view, nullptr, nullptr);
        window->present();
        ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(view->widget()); }));
    }

    bool contentBecomes(Size size) {
        return spinUntil([&] {
            Size now = window->contentSize();
            return now.width == size.width && now.height == size.height;
        });
    }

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
    EXPECT_NEAR(x + width / 2, screen.width / 2, 30);
    EXPECT_NEAR(y + height / 2, screen.height / 2, 60);
}

TEST_F(WindowTest, ResizedFrameIsSaved) {
    open();
    window->setContentSize({1150, 720});
    ASSERT_TRUE(contentBecomes({1150, 720}));
    // Saved on its own shortly after the change settles.
    EXPECT_TRUE(spinUntil([&] {
        auto saved = readSavedFrame(stateFile(), "Tarnwick");
        return saved && saved->content.width == 1150 && saved->content.height == 720;
    }));
}

TEST_F(WindowTest, ContentNeverGoesBelowTheMinimum) {
    open();
    window->setContentSize({800, 500});
    EXPECT_TRUE(contentBecomes({1000, 640}));
}

TEST_F(WindowTest, SavedFrameBelowTheMinimumComesBackAtTheMinimum) {
    ASSERT_TRUE(writeSavedFrame(stateFile(), "Tarnwick", {{800, 500}, std::nullopt, std::nullopt}));
    open();
    EXPECT_TRUE(contentBecomes({1000, 640}));
}

TEST_F(WindowTest, ClosingHidesAndKeepsThePage) {
    open();
    ASSERT_TRUE(loadHtmlAndWait(*view, "<p>kept</p>"));
    ASSERT_EQ(callAndWait(*view, "window.mark = 'still here'; return 'set'"), "set");
    gtk_window_close(window->window());
    ASSERT_TRUE(spinUntil([&] { return !window->visible(); }));

    window->present();
    EXPECT_TRUE(window->visible());
    EXPECT_EQ(callAndWait(*view, "return window.mark"), "still here");
}

}  // namespace
}  // namespace tarnwick::test
