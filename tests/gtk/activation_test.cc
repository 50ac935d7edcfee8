// Raising windows with the permission the desktop handed over.
#include <gtest/gtest.h>

#include <string>

#include "gtk_test_support.h"
#include "platform/gtk/gtk_activation.h"

namespace tarnwick::test {
namespace {

using platform::gtk::startupIdTime;

TEST(ActivationTest, ReadsTheTimeAStartupIdCarries) {
    struct Case {
        std::string token;
        guint32 time;
    };
    // The digits must run to the end of the token and fit a guint32. "x_TIME12ab" gives 0 and not
    // 12, and 99999999999 is over the limit of 4294967295, so it gives 0 as well.
    const Case cases[] = {
        {"tarnwick-1234-host-notify_TIME4242", 4242},
        {"_TIME7", 7},
        {"an-xdg-activation-token", 0},
        {"x_TIME", 0},
        {"x_TIME12ab", 0},
        {"x_TIME99999999999", 0},  // past 32 bits
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(startupIdTime(c.token), c.time);
    }
}

TEST(ActivationTest, AHiddenWindowComesForwardWithOrWithoutAnActivation) {
    const platform::Activation activations[] = {
        {},
        {.token = "", .timestamp = 0},
        {.token = "tarnwick-test_TIME0", .timestamp = 0},
        {.token = "an-xdg-activation-token", .timestamp = 0},
        {.token = "", .timestamp = 12345},
    };
    // One window serves all the rounds, so each activation is tried on a window that was shown
    // before.
    ShownView shown;
    for (const platform::Activation& activation : activations) {
        SCOPED_TRACE(activation.token + " " + std::to_string(activation.timestamp));
        shown.window->hide();
        // Waiting for the unmap matters: a window still on screen from the round before could pass
        // the checks below without presentWith doing anything.
        ASSERT_TRUE(spinUntil([&] { return !gtk_widget_get_mapped(GTK_WIDGET(shown.window->window())); }));
        shown.window->presentWith(activation);
        EXPECT_TRUE(shown.window->visible());
        EXPECT_TRUE(spinUntil([&] { return gtk_window_is_active(shown.window->window()); }));
    }
}

}  // namespace
}  // namespace tarnwick::test
