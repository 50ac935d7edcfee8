// The panels' portal client against a stand-in portal on the private session bus: when it
// gives up for GTK's own dialog, what it sends, and which answers it takes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dbus_peers.h"
#include "main_loop_wait.h"
#include "platform/gtk/gtk_file_portal.h"

namespace tarnwick::test {
namespace {

using platform::gtk::PortalAnswer;
using platform::gtk::PortalPanel;
using Paths = std::vector<std::string>;

// GDBus checks each incoming call against this description before method() sees it, so the
// unpacking there can count on arguments of type (ssa{sv}).
constexpr const char* kPortalXml =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

// What the stand-in portal does with a call.
enum class Behaviour {
    Answer,    // replies with the request path, then sends `code` and `uris`
    Fail,      // the call fails: nothing was shown
    Vanish,    // replies, then leaves the bus with the panel "open"
    Spoofed,   // another peer sends a Response to the request first; then the portal answers
};

// Its handlers run on the main loop that show() spins, so a test sets `code` and `uris` before
// show() and reads the recorded call after it, with no lock.
class FakePortal final : public BusPeer {
public:
    FakePortal(guint32 version, Behaviour behaviour) : version_(version), behaviour_(behaviour) {}
    // This runs before ~BusPeer, so the object is taken off while the base still holds its
    // connection. `options` is a reference this object owns and has to drop.
    ~FakePortal() override {
        if (object_ && connection_) g_dbus_connection_unregister_object(connection_, object_);
        if (options) g_variant_unref(options);
    }

    // The object is registered before the name is taken, so a client that finds the name also
    // finds the object. An id of 0 means the registration failed, and own() is then not tried.
    bool start() {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
        static const GDBusInterfaceVTable vtable = {method, property, nullptr, {}};
        object_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                                    node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        return object_ && own("org.freedesktop.portal.Desktop");
    }

    guint32 code = 0;
    std::vector<std::string> uris;
    // What the last call asked for.
    std::string calledMethod;
    std::string parent;
    // Null until the first call; afterwards it holds the last call's options, which the save test
    // looks into once show() has returned.
    GVariant* options = nullptr;
    // A second connection with a unique name of its own, so its signals differ from the portal's
    // in their sender.
    BusPeer spoofer;

private:
    static GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
                              gpointer data) {
        return g_variant_new_uint32(static_cast<FakePortal*>(data)->version_);
    }

    // Records the call, then either fails it or replies with the request path and sends the
    // Response afterwards, in that order.
    static void method(GDBusConnection*, const char* sender, const char*, const char*, const char* name,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakePortal*>(data);
        self->calledMethod = name;
        const char* parent = nullptr;
        const char* title = nullptr;
        if (self->options) g_variant_unref(self->options);
        // "@a{sv}" hands over a new reference, which is why the previous one is dropped first.
        // "&s" only borrows from `parameters`, so the parent is copied into a string.
        g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &self->options);
        self->parent = parent;
        if (self->behaviour_ == Behaviour::Fail) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied", "no");
            return;
        }
        const char* token = "";
        // A missing handle_token leaves `token` as the empty string it was set to.
        g_variant_lookup(self->options, "handle_token", "&s", &token);
        // The path follows from the caller's unique name and its token, so the client can work out
        // the same path itself and listen there before the reply comes.
        const std::string path = platform::gtk::portalRequestPath(sender, token);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        // Sends one Response to the caller alone. With no uris the list holds just its closing
        // null, so "uris" is still sent, as an empty array.
        auto response = [&](GDBusConnection* from, guint32 code, const std::vector<std::string>& uris) {
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
            std::vector<const char*> list;
            for (const auto& u : uris) list.push_back(u.c_str());
            list.push_back(nullptr);
            g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(list.data(), -1));
            g_dbus_connection_emit_signal(from, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                          g_variant_new("(ua{sv})", code, &results), nullptr);
            // Flushing writes this signal out before the next connection sends its own.
            g_dbus_connection_flush_sync(from, nullptr, nullptr);
        };
        if (self->behaviour_ == Behaviour::Vanish) {
            // The reply must be out before the connection goes, or the client would see a failed
            // call instead of a panel that was accepted and then lost.
            g_dbus_connection_flush_sync(self->connection_, nullptr, nullptr);
            self->disconnect();
            return;
        }
        // This answer has the right path, code 0 and a file URI, so nothing but its sender tells
        // it from the portal's.
        if (self->behaviour_ == Behaviour::Spoofed) response(self->spoofer.connection(), 0, {"file:///etc/shadow"});
        response(self->connection_, self->code, self->uris);
    }

    guint32 version_;
    Behaviour behaviour_;
    guint object_ = 0;
};

// Checks that the answer comes from the loop and not from inside showPortalPanel(). If none comes,
// the failure is recorded and a default answer lets the test go on.
PortalAnswer show(const PortalPanel& panel) {
    std::optional<PortalAnswer> answer;
    platform::gtk::showPortalPanel(panel, nullptr, [&](PortalAnswer a) { answer = std::move(a); });
    EXPECT_FALSE(answer) << "answered before the main loop ran";
    EXPECT_TRUE(spinUntil([&] { return answer.has_value(); }));
    return answer.value_or(PortalAnswer{});
}

PortalPanel folderPanel() {
    PortalPanel p;
    p.title = "Choose a Folder";
    p.directory = true;
    return p;
}

TEST(FilePortalTest, WithoutAUsablePortalTheCallerShowsItsOwnPanel) {
    // No portal on the bus at all.
    EXPECT_TRUE(show(folderPanel()).unavailable);
    // One too old to choose folders, and one whose call fails before any Response.
    for (auto [version, behaviour] : {std::pair{2u, Behaviour::Answer}, std::pair{3u, Behaviour::Fail}}) {
        // Each portal lives for one round, so its name is free again when the next one asks for
        // it. The version 2 portal would answer if called, so `unavailable` there has to come from
        // the version.
        FakePortal portal(version, behaviour);
        ASSERT_TRUE(portal.start());
        EXPECT_TRUE(show(folderPanel()).unavailable) << version;
    }
}

TEST(FilePortalTest, TheAnswerIsThePortalsOwnChoiceOrACancel) {
    const struct {
        const char* name;
        Behaviour behaviour;
        guint32 code;
        std::vector<std::string> uris;
        // Empty stands for a cancel, which is also what code 0 with a URI that is no local file
        // comes to. "%20" in a chosen URI becomes a space.
        std::optional<Paths> paths;
    } cases[] = {
        {"chosen", Behaviour::Answer, 0, {"file:///home/x/My%20Projects", "file:///tmp/b"},
         Paths{"/home/x/My Projects", "/tmp/b"}},
        {"cancelled", Behaviour::Answer, 1, {}, std::nullopt},
        {"ended otherwise", Behaviour::Answer, 2, {}, std::nullopt},
        {"not a local file", Behaviour::Answer, 0, {"https://example.com/x"}, std::nullopt},
        // Anyone on the bus can send a signal; only the portal's answer counts.
        {"spoofed first", Behaviour::Spoofed, 0, {"file:///home/x/real"}, Paths{"/home/x/real"}},
        // The portal went away with its panel open: a cancel, never GTK's dialog on top.
        {"portal gone", Behaviour::Vanish, 0, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePortal portal(3, c.behaviour);
        ASSERT_TRUE(portal.start());
        portal.code = c.code;
        portal.uris = c.uris;
        const PortalAnswer answer = show(folderPanel());
        // Holds for the vanished portal too: it had accepted the call, so the caller must not open
        // a second dialog.
        EXPECT_FALSE(answer.unavailable);
        EXPECT_EQ(answer.paths, c.paths);
        EXPECT_EQ(portal.calledMethod, "OpenFile");
    }
}

TEST(FilePortalTest, TheSavePanelNamesItsFileAndFolder) {
    FakePortal portal(3, Behaviour::Answer);
    ASSERT_TRUE(portal.start());
    portal.uris = {"file:///home/x/Downloads/report%20(1).pdf"};
    PortalPanel panel;
    panel.save = true;
    panel.title = "Save File";
    panel.currentName = "report (1).pdf";
    panel.currentFolder = "/home/x/Downloads";
    EXPECT_EQ(show(panel).paths, (Paths{"/home/x/Downloads/report (1).pdf"}));
    EXPECT_EQ(portal.calledMethod, "SaveFile");
    const char* name = nullptr;
    ASSERT_TRUE(g_variant_lookup(portal.options, "current_name", "&s", &name));
    EXPECT_STREQ(name, "report (1).pdf");
    const char* folder = nullptr;
    // The folder travels as a byte string, not as "s"; a lookup with the wrong type would find
    // nothing.
    ASSERT_TRUE(g_variant_lookup(portal.options, "current_folder", "^&ay", &folder));
    EXPECT_STREQ(folder, "/home/x/Downloads");
    gboolean modal = FALSE;
    EXPECT_TRUE(g_variant_lookup(portal.options, "modal", "b", &modal) && modal);
    // With a null target the lookup only tells whether the key is there as a boolean.
    EXPECT_FALSE(g_variant_lookup(portal.options, "directory", "b", nullptr));
}

TEST(FilePortalTest, RequestPathsAndUris) {
    // The leading colon is dropped and the dot becomes an underscore: ":1.42" gives "1_42".
    EXPECT_EQ(platform::gtk::portalRequestPath(":1.42", "tarnwick7_1"),
              "/org/freedesktop/portal/desktop/request/1_42/tarnwick7_1");
    EXPECT_EQ(platform::gtk::pathsFromUris({"file:///a/%C3%A9"}), (Paths{"/a/\xc3\xa9"}));
    EXPECT_EQ(platform::gtk::pathsFromUris({}), std::nullopt);
    // One URI that is no local file refuses the whole list, the good "/a" included.
    EXPECT_EQ(platform::gtk::pathsFromUris({"file:///a", "sftp://h/b"}), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::test
