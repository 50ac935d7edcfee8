// The tray item against a stand-in watcher on the private session bus: registration (again
// when the watcher changes), what a host reads, signals only on change, Activate with its
// token, and the menu's toggle entry.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus_peers.h"
#include "gtk_test_support.h"
#include "platform/gtk/gtk_status_item.h"

namespace tarnwick::test {
namespace {

using platform::StatusItemActivation;
using platform::StatusItemOptions;
using platform::gtk::StatusItemGtk;

StatusItemOptions options() {
    StatusItemOptions o;
    o.title = "Tarnwick";
    o.icon = "square.grid.2x2";
    o.accessibleName = "Tarnwick";
    o.toggleTitle = "Show Tarnwick";
    return o;
}

std::string iconDir() { return std::string(TARNWICK_SOURCE_DIR) + "/bundle/icons"; }

std::string text(const Variant& v) {
    return v && g_variant_is_of_type(v.value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v.value, nullptr)
                                                                     : "(none)";
}

TEST(StatusItemTest, RegistersAndShowsWhatAHostReads) {
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.start());
    StatusItemGtk item(options(), iconDir());
    ASSERT_TRUE(spinUntil([&] { return item.hosted(); }));
    ASSERT_EQ(watcher.registrations.size(), 1u);
    EXPECT_EQ(watcher.registrations[0].service, item.busName());

    EXPECT_EQ(text(watcher.itemProperty("Title")), "Tarnwick");
    EXPECT_EQ(text(watcher.itemProperty("Status")), "Active");
    EXPECT_EQ(text(watcher.itemProperty("XAyatanaLabel")), "");
    EXPECT_EQ(text(watcher.itemProperty("IconName")), "tarnwick-tray");
    EXPECT_EQ(text(watcher.itemProperty("IconThemePath")), iconDir());
    Variant pixmaps = watcher.itemProperty("IconPixmap");
    ASSERT_TRUE(pixmaps);
    EXPECT_EQ(g_variant_n_children(pixmaps.value), 3u);  // 22, 32 and 48 pixels
    Variant menu = watcher.itemProperty("Menu");
    ASSERT_TRUE(menu);
    EXPECT_STREQ(g_variant_get_string(menu.value, nullptr), "/MenuBar");

    item.setLabel(" 2");
    item.setToolTip("2 agents waiting");
    item.setNeedsAttention(true);
    EXPECT_EQ(text(watcher.itemProperty("XAyatanaLabel")), " 2");
    EXPECT_EQ(text(watcher.itemProperty("Status")), "NeedsAttention");
    Variant toolTip = watcher.itemProperty("ToolTip");
    ASSERT_TRUE(toolTip);
    const char *title = nullptr, *body = nullptr;
    g_variant_get(toolTip.value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &body);
    EXPECT_STREQ(title, "Tarnwick");
    EXPECT_STREQ(body, "2 agents waiting");
}

TEST(StatusItemTest, TellsTheHostOnlyWhatChanged) {
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.start());
    StatusItemGtk item(options(), iconDir());
    ASSERT_TRUE(spinUntil([&] { return item.hosted(); }));
    for (int poll = 0; poll < 3; ++poll) {
        item.setLabel(" 1");
        item.setToolTip("1 agent waiting");
        item.setNeedsAttention(true);
    }
    item.setLabel("");
    item.setNeedsAttention(false);
    // The last of them tells when all have arrived: signals of one sender keep their order.
    ASSERT_TRUE(spinUntil([&] { return watcher.signalCounts["NewStatus"] == 2; }));
    EXPECT_EQ(watcher.signalCounts["XAyatanaNewLabel"], 2);
    EXPECT_EQ(watcher.signalCounts["NewToolTip"], 1);
}

TEST(StatusItemTest, ActivateAndTheMenuEntryReachTheHandler) {
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.start());
    StatusItemGtk item(options(), iconDir());
    std::vector<StatusItemActivation> seen;
    item.setActivateHandler([&](const StatusItemActivation& a) { seen.push_back(a); });
    ASSERT_TRUE(spinUntil([&] { return item.hosted(); }));

    ASSERT_TRUE(watcher.provideToken("xdg-token-1"));
    ASSERT_TRUE(watcher.activate(1830, 12));
    ASSERT_TRUE(watcher.activate(0, 0));

    Variant layout = watcher.menuLayout();
    ASSERT_TRUE(layout);
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout.value, "(u@(ia{sv}av))", &revision, &root);
    Variant rootHeld(root);
    GVariant* children = g_variant_get_child_value(root, 2);
    Variant childrenHeld(children);
    ASSERT_EQ(g_variant_n_children(children), 1u);
    Variant boxed(g_variant_get_child_value(children, 0));
    GVariant* first = g_variant_get_variant(boxed.value);
    Variant firstHeld(first);
    gint32 entry = 0;
    GVariant* props = nullptr;
    g_variant_get(first, "(i@a{sv}@av)", &entry, &props, nullptr);
    Variant propsHeld(props);
    const char* label = nullptr;
    ASSERT_TRUE(g_variant_lookup(props, "label", "&s", &label));
    EXPECT_STREQ(label, "Show Tarnwick");
    ASSERT_TRUE(watcher.menuClicked(entry, 4242));

    ASSERT_TRUE(spinUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen[0].source, StatusItemActivation::Source::Click);
    ASSERT_TRUE(seen[0].point);
    EXPECT_EQ(seen[0].point->x, 1830);
    EXPECT_EQ(seen[0].point->y, 12);
    EXPECT_EQ(seen[0].activation.token, "xdg-token-1");
    // A host that does not know where the click was sends 0, 0, passed on as it came; the
    // token went with the click it was provided for.
    ASSERT_TRUE(seen[1].point);
    EXPECT_EQ(seen[1].point->x, 0);
    EXPECT_TRUE(seen[1].activation.empty());
    EXPECT_EQ(seen[2].source, StatusItemActivation::Source::MenuEntry);
    EXPECT_FALSE(seen[2].point);
    EXPECT_EQ(seen[2].activation.timestamp, 4242u);
}

TEST(StatusItemTest, RegistersAgainWhenTheWatcherIsReplaced) {
    auto first = std::make_unique<FakeWatcher>();
    ASSERT_TRUE(first->start());
    StatusItemGtk item(options(), iconDir());
    ASSERT_TRUE(spinUntil([&] { return item.hosted(); }));

    first.reset();
    ASSERT_TRUE(spinUntil([&] { return !item.hosted(); }));
    item.setLabel(" 3");  // told while no host listens; the next one reads it

    FakeWatcher second;
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(spinUntil([&] { return item.hosted(); }));
    ASSERT_EQ(second.registrations.size(), 1u);
    EXPECT_EQ(second.registrations[0].service, item.busName());
    EXPECT_EQ(text(second.itemProperty("XAyatanaLabel")), " 3");
}

TEST(StatusItemTest, RunsWithoutAWatcher) {
    StatusItemGtk item(options(), iconDir());
    item.setLabel(" 1");
    drainEvents();
    EXPECT_FALSE(item.hosted());
}

}  // namespace
}  // namespace tarnwick::test
