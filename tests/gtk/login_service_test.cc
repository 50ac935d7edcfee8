// The login service against a stand-in systemd manager on the private session bus: the
// unit file states it reports, and the calls that switch the unit on and off.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtk_test_support.h"
#include "platform/gtk/gtk_login_service.h"
#include "platform/gtk/gtk_ui.h"

namespace tarnwick::test {
namespace {

using platform::ServiceStatus;
using platform::gtk::LoginServiceSystemd;

using States = std::map<std::string, std::string>;

constexpr const char* kManagerXml =
    "<node><interface name='org.freedesktop.systemd1.Manager'>"
    "<method name='GetUnitFileState'><arg type='s' direction='in'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='EnableUnitFiles'><arg type='as' direction='in'/>"
    "<arg type='b' direction='in'/><arg type='b' direction='in'/>"
    "<arg type='b' direction='out'/><arg type='a(sss)' direction='out'/></method>"
    "<method name='DisableUnitFiles'><arg type='as' direction='in'/>"
    "<arg type='b' direction='in'/><arg type='a(sss)' direction='out'/></method>"
    "<method name='Reload'/>"
    "<method name='StartUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='StopUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "</interface></node>";

// Answers as systemd's user manager does, from a table of unit file states, on a
// connection and thread of its own (the code under test blocks the main thread in its
// state query).
class FakeSystemd {
public:
    explicit FakeSystemd(States states) : states_(std::move(states)) {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return started_; });
    }
    ~FakeSystemd() {
        g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
    }

    bool running() const { return running_; }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::string state(const std::string& unit) const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(unit);
        return it == states_.end() ? "" : it->second;
    }

private:
    void serve() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
        guint object = 0;
        if (bus) {
            static const GDBusInterfaceVTable vtable = {&FakeSystemd::call, nullptr, nullptr, {}};
            object = g_dbus_connection_register_object(bus, "/org/freedesktop/systemd1",
                                                       node->interfaces[0], &vtable, this,
                                                       nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.systemd1", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            guint result = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
            }
            running_ = object != 0 && result == 1;  // primary owner
        }
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        if (object) g_dbus_connection_unregister_object(bus, object);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    static void call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        static_cast<FakeSystemd*>(data)->answer(method, parameters, invocation);
    }

    void answer(const std::string& method, GVariant* parameters,
                GDBusMethodInvocation* invocation) {
        std::lock_guard lock(mutex_);
        std::string unit;
        if (method == "EnableUnitFiles" || method == "DisableUnitFiles") {
            GVariant* files = g_variant_get_child_value(parameters, 0);
            const char** list = g_variant_get_strv(files, nullptr);
            unit = list[0] ? list[0] : "";
            g_free(list);
            g_variant_unref(files);
        } else if (method != "Reload") {
            const char* name = nullptr;
            g_variant_get_child(parameters, 0, "&s", &name);
            unit = name;
        }
        calls_.push_back(unit.empty() ? method : method + " " + unit);

        bool known = states_.count(unit) > 0;
        if (method == "Reload") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (!known && (method == "StartUnit" || method == "StopUnit")) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.systemd1.NoSuchUnit", ("Unit " + unit + " not found.").c_str());
        } else if (!known) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.FileNotFound", "No such file or directory");
        } else if (method == "GetUnitFileState") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(s)", states_[unit].c_str()));
        } else if (method == "EnableUnitFiles") {
            states_[unit] = "enabled";
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ba(sss))", FALSE, nullptr));
        } else if (method == "DisableUnitFiles") {
            states_[unit] = "disabled";
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sss))", nullptr));
        } else {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(o)", "/org/freedesktop/systemd1/job/7"));
        }
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    bool running_ = false;
    std::map<std::string, std::string> states_;
    std::vector<std::string> calls_;
};

TEST(LoginServiceTest, UnitFileStatesMapToServiceStatus) {
    FakeSystemd systemd(States{{"a.service", "enabled"},
                         {"b.service", "masked"},
                         {"c.service", "disabled"},
                         {"d.service", "static"},
                         {"e.service", "linked"},
                                {"f.service", "enabled-runtime"}});
    ASSERT_TRUE(systemd.running());
    struct Case {
        const char* unit;
        ServiceStatus status;
    };
    for (const Case& c : {Case{"a.service", ServiceStatus::Enabled},
                          Case{"b.service", ServiceStatus::RequiresApproval},
                          Case{"c.service", ServiceStatus::NotRegistered},
                          Case{"d.service", ServiceStatus::NotRegistered},
                          Case{"e.service", ServiceStatus::NotRegistered},
                          Case{"f.service", ServiceStatus::NotRegistered},
                          Case{"missing.service", ServiceStatus::NotFound}}) {
        EXPECT_EQ(LoginServiceSystemd(c.unit).status(), c.status) << c.unit;
    }
}

TEST(LoginServiceTest, NoSystemdOnTheBusMeansNotFound) {
    // The private bus knows no systemd (or one it cannot start).
    EXPECT_EQ(LoginServiceSystemd("a.service").status(), ServiceStatus::NotFound);
}

TEST(LoginServiceTest, TheServiceNameIsTheUnitName) {
    // The App names its service identifier + ".service", which is already a unit's name.
    platform::gtk::UiGtk ui;
    for (const auto& [name, unit] : {std::pair{"org.tarnwick.Tarnwick.service", "org.tarnwick.Tarnwick.service"},
                                     std::pair{"org.tarnwick.Tarnwick", "org.tarnwick.Tarnwick.service"}}) {
        auto service = ui.loginService(name);
        EXPECT_EQ(static_cast<LoginServiceSystemd&>(*service).unit(), unit) << name;
    }
}

std::optional<std::string> waitFor(
    const std::function<void(std::function<void(std::optional<std::string>)>)>& start) {
    bool done = false;
    std::optional<std::string> error;
    start([&](std::optional<std::string> e) {
        error = std::move(e);
        done = true;
    });
    EXPECT_FALSE(done) << "answered before the main loop ran";
    EXPECT_TRUE(spinUntil([&] { return done; }));
    return error;
}

TEST(LoginServiceTest, RegisterEnablesReloadsAndStarts) {
    FakeSystemd systemd(States{{"t.service", "disabled"}});
    ASSERT_TRUE(systemd.running());
    LoginServiceSystemd service("t.service");
    auto error = waitFor([&](auto done) { service.registerService(std::move(done)); });
    EXPECT_FALSE(error.has_value()) << *error;
    EXPECT_EQ(systemd.calls(),
              (std::vector<std::string>{"EnableUnitFiles t.service", "Reload", "StartUnit t.service"}));
    EXPECT_EQ(service.status(), ServiceStatus::Enabled);
}

TEST(LoginServiceTest, UnregisterStopsDisablesAndReloads) {
    FakeSystemd systemd(States{{"t.service", "enabled"}});
    ASSERT_TRUE(systemd.running());
    LoginServiceSystemd service("t.service");
    auto error = waitFor([&](auto done) { service.unregisterService(std::move(done)); });
    EXPECT_FALSE(error.has_value()) << *error;
    EXPECT_EQ(systemd.calls(), (std::vector<std::string>{"StopUnit t.service",
                                                         "DisableUnitFiles t.service", "Reload"}));
    EXPECT_EQ(systemd.state("t.service"), "disabled");
}

TEST(LoginServiceTest, AFailedStepEndsWithItsErrorText) {
    FakeSystemd systemd(States{});
    ASSERT_TRUE(systemd.running());
    LoginServiceSystemd service("absent.service");
    auto error = waitFor([&](auto done) { service.registerService(std::move(done)); });
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_EQ(systemd.calls(), (std::vector<std::string>{"EnableUnitFiles absent.service"}));
}

TEST(LoginServiceTest, NoSystemdFailsTheChangeWithAText) {
    LoginServiceSystemd service("a.service");
    auto error = waitFor([&](auto done) { service.registerService(std::move(done)); });
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->empty());
}

}  // namespace
}  // namespace tarnwick::test
