// The tray item against a stand-in watcher on the private session bus: registration (again
// when the watcher changes), what a host reads, signals only on change, Activate with its
// token, and the menu as a dbusmenu host reads and clicks it.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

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
    return o;
}

using platform::StatusMenuEntry;

// The bundle's folder as the build ships it.
std::string iconDir() { return TARNWICK_BUNDLE_ICON_DIR; }

using Row = FakeWatcher::MenuRow;

std::ostream& operator<<(std::ostream& out, const Row& r) { return out << r.id << ":" << r.label << ":" << r.type; }

// The root's children and the layout's revision.
std::pair<std::uint32_t, std::vector<Row>> readLayout(FakeWatcher& watcher) {
    std::uint32_t revision = 0;
    auto rows = watcher.menuRows(&revision);
    return {revision, rows};
}

std::string text(const Variant& v) {
    return v && g_variant_is_of_type(v.value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v.value, nullptr)
                                                                     : "(none)";
}

// One size of a picture property, as ARGB rows; empty when the property has no such size.
struct Picture {
    int size = 0;
    std::vector<guchar> argb;
    std::array<int, 4> at(int x, int y) const {
        const guchar* p = argb.data() + (static_cast<size_t>(y) * size + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};
std::vector<Picture> pictures(FakeWatcher& watcher, const char* property) {
    std::vector<Picture> out;
    Variant pixmaps = watcher.itemProperty(property);
    if (!pixmaps) return out;
    for (gsize i = 0; i < g_variant_n_children(pixmaps.value); ++i) {
        gint32 width = 0, height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps.value, i, "(ii@ay)", &width, &height, &bytes);
        Variant held(bytes);
        gsize n = 0;
        const auto* data = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &n, 1));
        EXPECT_EQ(width, height);
        EXPECT_EQ(n, static_cast<gsize>(width * height * 4));
        if (width != height || n != static_cast<gsize>(width * height * 4)) continue;
        out.push_back({width, std::vector<guchar>(data, data + n)});
    }
    return out;
}

// Light, red and grey as the count's picture uses them.
bool light(const std::array<int, 4>& p) { return p[0] > 200 && p[1] > 220 && p[2] > 220 && p[3] > 220; }
bool red(const std::array<int, 4>& p) { return p[0] == 255 && p[1] > 150 && p[2] < 60 && p[3] < 60; }
bool grey(const std::array<int, 4>& p) { return p[0] > 200 && p[1] > 100 && p[1] < 150 && p[1] == p[2] && p[2] == p[3]; }

TEST(StatusItemTest, RegistersAndShowsWhatAHostReads) {
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.start());
    StatusItemGtk item(options(), iconDir());
    ASSERT_TRUE(spinUntil([&] { return item.hosted(); }));
    ASSERT_EQ(watcher.registrations.size(), 1u);
    // By its path on our own connection: no bus name of its own for a host to watch.
    EXPECT_EQ(watcher.registrations[0].service, "/StatusNotifierItem");
    EXPECT_EQ(watcher.registrations[0].sender, item.busName());

    EXPECT_EQ(text(watcher.itemProperty("Title")), "Tarnwick");
    EXPECT_EQ(text(watcher.itemProperty("Status")), "Active");
    EXPECT_EQ(text(watcher.itemProperty("XAyatanaLabel")), "");
    // Symbolic pictures, which the host finds by name in the theme path and recolours.
    EXPECT_EQ(text(watcher.itemProperty("IconName")), "org.tarnwick.Tarnwick-symbolic");
    EXPECT_EQ(text(watcher.itemProperty("AttentionIconName")), "org.tarnwick.Tarnwick-attention-symbolic");
    EXPECT_EQ(text(watcher.itemProperty("IconThemePath")), iconDir());
    for (const char* name : {"org.tarnwick.Tarnwick-symbolic", "org.tarnwick.Tarnwick-attention-symbolic"}) {
        for (const char* where : {"/", "/hicolor/scalable/apps/"}) {
            EXPECT_TRUE(g_file_test((iconDir() + where + name + ".svg").c_str(), G_FILE_TEST_IS_REGULAR)) << where << name;
        }
    }
    // For hosts that only draw pixels.
    for (const char* property : {"IconPixmap", "AttentionIconPixmap"}) {
        Variant pixmaps = watcher.itemProperty(property);
        ASSERT_TRUE(pixmaps);
        EXPECT_EQ(g_variant_n_children(pixmaps.value), 3u) << property;  // 22, 32 and 48 pixels
    }
    EXPECT_TRUE(pictures(watcher, "OverlayIconPixmap").empty());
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

// The count goes into the pictures as pixels, in every size a host may ask for, and the names
// are left out meanwhile so that no host draws a picture without it; nothing is
// overlaid, since xfce4-panel scales an overlay over the whole icon.
TEST(StatusItemTest, DrawsTheCountIntoTheAttentionPicture) {
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.start());
    StatusItemGtk item(options(), iconDir());
    ASSERT_TRUE(spinUntil([&] { return item.hosted(); }));

    std::map<std::string, std::vector<Picture>> drawn;
    for (const char* count : {"3", "9+"}) {
        SCOPED_TRACE(count);
        item.setBadge(count);
        // xfce4-panel draws the plain picture even while the item asks for attention, so
        // both carry the count.
        EXPECT_EQ(text(watcher.itemProperty("AttentionIconName")), "");
        EXPECT_EQ(text(watcher.itemProperty("IconName")), "");
        EXPECT_TRUE(pictures(watcher, "OverlayIconPixmap").empty());
        drawn[count] = pictures(watcher, "AttentionIconPixmap");
        EXPECT_EQ(pictures(watcher, "IconPixmap").size(), drawn[count].size());
        std::vector<int> sizes;
        for (const Picture& p : drawn[count]) {
            sizes.push_back(p.size);
            SCOPED_TRACE(p.size);
            // The red disc stands at the top right with light digits in it; the picture's
            // squares are grey at the bottom left; outside them nothing is drawn.
            int lightInDisc = 0, redInDisc = 0;
            for (int y = p.size / 10; y < p.size * 6 / 10; ++y) {
                for (int x = p.size / 2; x < p.size - p.size / 10; ++x) {
                    lightInDisc += light(p.at(x, y));
                    redInDisc += red(p.at(x, y));
                }
            }
            EXPECT_GT(lightInDisc, 0);
            EXPECT_GT(redInDisc, lightInDisc / 2);
            EXPECT_TRUE(grey(p.at(p.size * 2 / 10, p.size * 8 / 10)));
            EXPECT_EQ(p.at(p.size / 2, p.size - 1)[0], 0);
        }
        EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64}));
    }
    // Different counts, different digits.
    ASSERT_EQ(drawn["3"].size(), drawn["9+"].size());
    EXPECT_NE(drawn["3"].back().argb, drawn["9+"].back().argb);

    item.setBadge("");
    EXPECT_EQ(text(watcher.itemProperty("AttentionIconName")), "org.tarnwick.Tarnwick-attention-symbolic");
    EXPECT_EQ(text(watcher.itemProperty("IconName")), "org.tarnwick.Tarnwick-symbolic");
    EXPECT_EQ(pictures(watcher, "AttentionIconPixmap").size(), 3u);
    EXPECT_EQ(pictures(watcher, "IconPixmap").size(), 3u);
    ASSERT_TRUE(spinUntil([&] { return watcher.signalCounts["NewAttentionIcon"] == 3; }));
    EXPECT_EQ(watcher.signalCounts["NewOverlayIcon"], 0);

    // For the eye: the largest picture of "9+" as a PNG beside the test's other output.
    if (const char* out = g_getenv("TARNWICK_TRAY_PICTURE_PNG")) {
        const Picture& p = drawn["9+"].back();
        std::vector<guchar> rgba;
        for (size_t i = 0; i < p.argb.size(); i += 4) rgba.insert(rgba.end(), {p.argb[i + 1], p.argb[i + 2], p.argb[i + 3], p.argb[i]});
        g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, p.size, p.size, p.size * 4, nullptr, nullptr);
        gdk_pixbuf_save(pixbuf, out, "png", nullptr, nullptr);
    }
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

TEST(StatusItemTest, ActivateReachesTheHandlerWithItsPointAndToken) {
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.start());
    StatusItemGtk item(options(), iconDir());
    std::vector<StatusItemActivation> seen;
    item.setActivateHandler([&](const StatusItemActivation& a) { seen.push_back(a); });
    ASSERT_TRUE(spinUntil([&] { return item.hosted(); }));

    ASSERT_TRUE(watcher.provideToken("xdg-token-1"));
    ASSERT_TRUE(watcher.activate(1830, 12));
    ASSERT_TRUE(watcher.activate(0, 0));
    ASSERT_TRUE(spinUntil([&] { return seen.size() == 2; }));
    ASSERT_TRUE(seen[0].point);
    EXPECT_EQ(seen[0].point->x, 1830);
    EXPECT_EQ(seen[0].point->y, 12);
    EXPECT_EQ(seen[0].activation.token, "xdg-token-1");
    // A host that does not know where the click was sends 0, 0, passed on as it came; the
    // token went with the click it was provided for.
    ASSERT_TRUE(seen[1].point);
    EXPECT_EQ(seen[1].point->x, 0);
    EXPECT_TRUE(seen[1].activation.empty());
}

TEST(StatusItemTest, TheMenuIsReadAndChosenAsADbusmenuHostDoes) {
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.start());
    StatusItemGtk item(options(), iconDir());
    std::vector<std::pair<int, std::uint32_t>> chosen;
    item.setMenuHandler([&](int id, const platform::Activation& a) { chosen.emplace_back(id, a.timestamp); });
    ASSERT_TRUE(spinUntil([&] { return item.hosted(); }));
    const auto [firstRevision, empty] = readLayout(watcher);
    EXPECT_TRUE(empty.empty());

    using Kind = StatusMenuEntry::Kind;
    item.setMenu({{1, Kind::Action, "Open Tarnwick"},
                  {100, Kind::Action, "Codex \u00B7 fix_the_build"},
                  {3, Kind::Separator, ""},
                  {4, Kind::Action, "Quit Tarnwick"}});
    auto [revision, rows] = readLayout(watcher);
    EXPECT_GT(revision, firstRevision);
    // An underscore is doubled, or the host would take it for a mnemonic and hide it.
    EXPECT_EQ(rows, (std::vector<Row>{{1, "Open Tarnwick", ""},
                                      {100, "Codex \u00B7 fix__the__build", ""},
                                      {3, "", "separator"},
                                      {4, "Quit Tarnwick", ""}}));
    ASSERT_TRUE(spinUntil([&] { return watcher.lastLayoutRevision == revision; }));
    EXPECT_EQ(watcher.signalCounts["LayoutUpdated"], 1);

    // Every id the layout holds is answered; a click on an action reaches the handler.
    for (int id : {0, 1, 100, 3, 4}) {
        std::string error;
        EXPECT_TRUE(watcher.menuEvent(id, "hovered", 5, &error)) << id << ": " << error;
    }
    ASSERT_TRUE(watcher.menuClicked(3, 6));
    ASSERT_TRUE(watcher.menuClicked(100, 4242));
    std::string error;
    EXPECT_FALSE(watcher.menuEvent(7, "clicked", 7, &error));
    EXPECT_NE(error.find("no such menu entry"), std::string::npos) << error;
    ASSERT_TRUE(watcher.menuClicked(4, 4243));
    ASSERT_TRUE(spinUntil([&] { return chosen.size() == 2; }));
    EXPECT_EQ(chosen, (std::vector<std::pair<int, std::uint32_t>>{{100, 4242}, {4, 4243}}));

    // A row that went is no longer answered; one that reads differently is told as such,
    // for hosts that keep the rows they have across a new layout.
    item.setMenu({{1, Kind::Action, "Open Tarnwick now"}, {3, Kind::Separator, ""}, {4, Kind::Action, "Quit Tarnwick"}});
    const auto [later, fewer] = readLayout(watcher);
    EXPECT_GT(later, revision);
    EXPECT_EQ(fewer.size(), 3u);
    EXPECT_FALSE(watcher.menuClicked(100, 8));
    ASSERT_TRUE(spinUntil([&] { return watcher.lastLayoutRevision == later; }));
    EXPECT_EQ(watcher.signalCounts["LayoutUpdated"], 2);
    EXPECT_EQ(watcher.updatedLabels, (std::map<int, std::string>{{1, "Open Tarnwick now"}}));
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
    EXPECT_EQ(second.registrations[0].sender, item.busName());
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
