// The login service against a stand-in systemd manager on the private session bus: the
// unit file states it reports, and the calls that switch the unit on and off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtk_test_support.h"
#include "platform/gtk/gtk_login_service.h"
#include "platform/gtk/gtk_service_unit.h"
#include "tests/support/temp_dir.h"
#include "platform/gtk/gtk_ui.h"

namespace tarnwick::test {
namespace {

using platform::ServiceStatus;
using platform::gtk::LoginServiceSystemd;

using States = std::map<std::string, std::string>;

// What refresh() copies out of a platform::ServiceRefresh. The defaulted == lets a test compare
// the error text and the restart flag in a single EXPECT_EQ, with nullopt standing for no error.
struct ServiceRefreshResult {
    std::optional<std::string> error;
    bool restarted = false;
    bool operator==(const ServiceRefreshResult&) const = default;
};

// GDBus checks incoming calls against this XML before answer() sees them: a method not declared
// here, or one with other argument types, is refused by the library. That is why answer() can
// unpack parameters without checking their types, and why a manager method newly used by the login
// service has to be declared here as well as handled there.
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
    "<method name='Subscribe'/>"
    "<method name='ResetFailedUnit'><arg type='s' direction='in'/></method>"
    "<method name='StartUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='StopUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='RestartUnit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "</interface></node>";

// Answers as systemd's user manager does, from a table of unit file states, on a
// connection and thread of its own (the code under test blocks the main thread in its
// state query).
class FakeSystemd {
public:
    // Returns only once serve() has finished its setup, whether or not that succeeded, so a test
    // can read running() straight away and the destructor finds context_ and loop_ set. The thread
    // starts in the body, after every member has been initialised. The predicate on started_
    // covers a notification that comes before the wait begins.
    explicit FakeSystemd(States states) : states_(std::move(states)) {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return started_; });
    }
    // The quit is queued as a source on the serving thread's context instead of being called from
    // here. started_ is set just before g_main_loop_run(), so a direct quit could come before the
    // loop runs and be lost; a queued one waits for it. The join then lasts until serve() has
    // closed its connection, which gives up the bus name, so the next test starts on a bus with no
    // manager.
    ~FakeSystemd() {
        g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
    }

    // True only if the object was registered and the name was won. It needs no lock: it is written
    // once, before started_ is set under the mutex the constructor waits on.
    bool running() const { return running_; }
    // Returns a copy taken under the lock, since the serving thread may append while the test
    // looks at the list. A later status() adds a state query of its own, so tests that compare the
    // whole list take it first.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The unit file state the table holds now, after any enable or disable, or "" for a unit it
    // does not know.
    std::string state(const std::string& unit) const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(unit);
        return it == states_.end() ? "" : it->second;
    }

private:
    void serve() {
        context_ = g_main_context_new();
        // GDBus delivers an object's method calls to the context that was the thread default when
        // the object was registered. Without this push the calls would go to the default context,
        // which belongs to the main thread, and a state query that blocks that thread would never
        // be answered.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        // A connection of its own, not the shared one g_bus_get() hands out, so that the fake and
        // the code under test are two separate peers on the bus. A failure gives null: running_
        // then stays false, but the loop still runs so that the destructor works the same way.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
        guint object = 0;
        if (bus) {
            static const GDBusInterfaceVTable vtable = {&FakeSystemd::call, nullptr, nullptr, {}};
            // Registered before the name is requested, so nobody who sees the name owned can find
            // the object missing.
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
            // A result other than 1 means that the name is not ours, for instance because another
            // owner holds it. Tests assert running() first, so that they do not go on to test
            // against some other manager.
            running_ = object != 0 && result == 1;  // primary owner
        }
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        // Teardown goes in reverse and stays on this thread: the object leaves the connection
        // before the connection closes, and the context is popped by the thread that pushed it.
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

    // Runs on the serving thread and holds the lock throughout, so a test sees a call and its
    // change to the table together. Each branch answers the invocation exactly once. Calls are
    // recorded before they are judged, so refused ones show up in calls() too.
    void answer(const std::string& method, GVariant* parameters,
                GDBusMethodInvocation* invocation) {
        std::lock_guard lock(mutex_);
        std::string unit;
        if (method == "EnableUnitFiles" || method == "DisableUnitFiles") {
            GVariant* files = g_variant_get_child_value(parameters, 0);
            // The array is ours to free, but its strings still belong to `files`. The name is
            // therefore copied into `unit` before either is released.
            const char** list = g_variant_get_strv(files, nullptr);
            unit = list[0] ? list[0] : "";
            g_free(list);
            g_variant_unref(files);
        } else if (method != "Reload" && method != "Subscribe") {
            const char* name = nullptr;
            g_variant_get_child(parameters, 0, "&s", &name);
            unit = name;
        }
        // One entry is the method and its first unit, such as "StartUnit t.service", or the bare
        // method for calls that name none, such as "Reload".
        calls_.push_back(unit.empty() ? method : method + " " + unit);

        bool known = states_.count(unit) > 0;
        // These three succeed for any unit, known or not. The branches after this one depend on
        // the table: an unknown unit gets NoSuchUnit for a job and FileNotFound for a state query,
        // an enable or a disable.
        if (method == "Reload" || method == "Subscribe" || method == "ResetFailedUnit") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (!known && (method == "StartUnit" || method == "StopUnit" || method == "RestartUnit")) {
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
            // A null for the array part of the format makes an empty array, so the answer reports
            // no changed links.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ba(sss))", FALSE, nullptr));
        } else if (method == "DisableUnitFiles") {
            states_[unit] = "disabled";
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sss))", nullptr));
        } else {
            // A job, which ends at once, as the manager tells its subscribers.
            const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(++jobs_);
            // The reply goes out before the signal on the same connection, so the caller knows its
            // job's path by the time JobRemoved names it. The first job is .../job/1, and each one
            // ends with the result "done". Starting or stopping leaves the unit file state as it
            // was, as only enable and disable write the table.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", job.c_str()));
            g_dbus_connection_emit_signal(g_dbus_method_invocation_get_connection(invocation), nullptr,
                                          "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                          "JobRemoved",
                                          g_variant_new("(uoss)", jobs_, job.c_str(), unit.c_str(), "done"), nullptr);
        }
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    // Guards started_, states_, calls_ and jobs_, which the test's thread and the serving thread
    // share. The context, the loop and running_ are set before started_ and are not changed while
    // a test can see them.
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    bool running_ = false;
    std::map<std::string, std::string> states_;
    std::vector<std::string> calls_;
    unsigned jobs_ = 0;
};

// A bundle's unit template and the user's unit folder, in a temporary folder.
class UnitFiles {
public:
    // The template has the two placeholders renderUnit() fills, each on a line of its own, below
    // the marker that tells our units from the user's. The "units" folder is not made here.
    UnitFiles() { dir.write("bundle/unit.template", std::string(marker) + "[Service]\n{{ExecStart}}\n{{Environment}}\n"); }
    // What every unit rendered from the template begins with.
    static constexpr const char* marker = "[Unit]\nX-Tarnwick-Unit=test\n";
    std::string templatePath() const { return dir / "bundle/unit.template"; }
    std::string folder() const { return dir / "units"; }
    // With withTemplate false the path names a file that is never written, which stands for a
    // bundle without a template. The definition has a space in the program's path and a percent
    // sign and double quotes in a value, so that a unit written from it shows whether quoting
    // works.
    LoginServiceSystemd service(const std::string& unit, bool withTemplate = true) const {
        LoginServiceSystemd s(unit, withTemplate ? templatePath() : std::string(dir / "bundle/none"), folder());
        platform::ServiceDefinition d;
        d.program = "/opt/My Apps/Tarnwick.app/Contents/MacOS/Tarnwick";
        d.arguments = {"serve", "--port", "4747"};
        d.environment = {{"TARNWICK_HOME", "/home/x/100% \"data\""}, {"TARNWICK_PORT", "4747"}};
        s.setDefinition(d);
        return s;
    }
    TempDir dir;
};

// No unit files are written here, so the answers come from the manager's state alone. Only
// "enabled" counts as Enabled: "enabled-runtime", "static" and "linked" all read as NotRegistered,
// and so does a unit the manager refuses to find. The last check has no template but an enabled
// unit, and shows that the missing template decides.
TEST(LoginServiceTest, UnitFileStatesMapToServiceStatus) {
    FakeSystemd systemd(States{{"a.service", "enabled"},
                         {"b.service", "masked"},
                         {"c.service", "disabled"},
                         {"d.service", "static"},
                         {"e.service", "linked"},
                                {"f.service", "enabled-runtime"}});
    ASSERT_TRUE(systemd.running());
    UnitFiles files;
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
                          Case{"missing.service", ServiceStatus::NotRegistered}}) {
        EXPECT_EQ(files.service(c.unit).status(), c.status) << c.unit;
    }
    // Only a bundle without the template has no service at all.
    EXPECT_EQ(files.service("a.service", false).status(), ServiceStatus::NotFound);
}

// Nothing owns the manager's name during this test, so the state query fails. That failure reads
// as NotRegistered, not as an error, and a missing template still gives NotFound.
TEST(LoginServiceTest, NoSystemdOnTheBusMeansNotRegistered) {
    UnitFiles files;
    EXPECT_EQ(files.service("a.service").status(), ServiceStatus::NotRegistered);
    EXPECT_EQ(files.service("a.service", false).status(), ServiceStatus::NotFound);
}

TEST(LoginServiceTest, TheServiceNameIsTheUnitName) {
    // The App names its service identifier + ".service", which is already a unit's name.
    platform::gtk::UiGtk ui;
    for (const auto& [name, unit] : {std::pair{"org.tarnwick.Tarnwick.service", "org.tarnwick.Tarnwick.service"},
                                     std::pair{"org.tarnwick.Tarnwick", "org.tarnwick.Tarnwick.service"}}) {
        // The suffix is added only where it is missing: both names end up as the same unit, never
        // as one ending in ".service.service". The cast relies on loginService() making a
        // LoginServiceSystemd, and nothing checks that at run time.
        auto service = ui.loginService(name);
        EXPECT_EQ(static_cast<LoginServiceSystemd&>(*service).unit(), unit) << name;
    }
}

TEST(LoginServiceTest, UnitValuesAreQuotedForSystemd) {
    using platform::gtk::quoteForUnit;
    // Every value comes back in double quotes, with a backslash before inner quotes and
    // backslashes. A percent sign is doubled because systemd expands specifiers: 100%h becomes
    // 100%%h. Control characters and bytes that are not UTF-8 become \x and two hex digits. The
    // pair c0 af is an overlong form, which UTF-8 does not allow, so both bytes are escaped. The
    // split literal in "a\xff" "b\xc3" keeps the compiler from reading the b as a third hex digit.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/opt/Tarnwick.app/bin/tarnwick", "\"/opt/Tarnwick.app/bin/tarnwick\""},
        {"/opt/My Apps/x", "\"/opt/My Apps/x\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"100%h", "\"100%%h\""},
        // Expansion is off for the whole command line: "$" is written as it is.
        {"$HOME $$", "\"$HOME $$\""},
        {"HOME=$HOME", "\"HOME=$HOME\""},
        {"line\nbreak\ttab\x7f", "\"line\\x0abreak\\x09tab\\x7f\""},
        // UTF-8 passes; a byte that is not UTF-8 (a lone \xff, a cut sequence) is escaped.
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"a\xff" "b\xc3", "\"a\\xffb\\xc3\""},
        {"\xc0\xaf", "\"\\xc0\\xaf\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteForUnit(c.in), c.out) << c.in;

    // The rendered command hands the program to the shell as $0 and the arguments as "$@", so here
    // it executes /t with the one argument "serve". Each variable gets its own Environment line,
    // in the order of the definition.
    platform::ServiceDefinition d{"/t", {"serve"}, {{"A", "1"}, {"B", "2"}}};
    const std::string marked = "[Unit]\nX-Tarnwick-Unit=ours\n";
    EXPECT_EQ(platform::gtk::renderUnit(marked + "x\n{{ExecStart}}\n{{Environment}}\ny", d),
              marked + "x\nExecStart=:/bin/sh -c 'exec \"$0\" \"$@\"' \"/t\" \"serve\"\n"
                       "Environment=\"A=1\"\nEnvironment=\"B=2\"\ny");
    // The marker is there but the {{Environment}} placeholder is not, and that is enough for a
    // refusal: otherwise the variables would be dropped without a word.
    EXPECT_EQ(platform::gtk::renderUnit(marked + "{{ExecStart}}", d), std::nullopt);
    // A template without the marker would write a unit that could not be told from the
    // user's own.
    EXPECT_EQ(platform::gtk::renderUnit("[Unit]\n{{ExecStart}}\n{{Environment}}\n", d), std::nullopt);
    // What a unit cannot carry is refused, never written half right.
    const platform::ServiceDefinition refused[] = {
        {},
        {"relative/tarnwick", {}, {}},
        {std::string("/t\0x", 4), {}, {}},
        {"/t", {std::string("a\0b", 3)}, {}},
        {"/t", {}, {{"A=B", "1"}}},
        {"/t", {}, {{"HOME", "/home/\xff"}}},
    };
    // In turn: no program, a relative path, a NUL in the program, a NUL in an argument, an equals
    // sign in a variable's name, and a value that is not UTF-8. The strings with a NUL are built
    // with an explicit length, as the plain constructor would stop at it. The last case is
    // stricter than quoteForUnit(), which would escape that byte.
    for (const auto& r : refused) {
        EXPECT_EQ(platform::gtk::renderUnit(marked + "{{ExecStart}}{{Environment}}", r), std::nullopt) << r.program;
    }
}

// Starts an operation that answers through a callback, runs the main loop until it does, and
// returns the error, nullopt for success. The callback writes to locals of this function, so it
// has to be called before this returns.
std::optional<std::string> waitFor(
    const std::function<void(std::function<void(std::optional<std::string>)>)>& start) {
    bool done = false;
    std::optional<std::string> error;
    start([&](std::optional<std::string> e) {
        error = std::move(e);
        done = true;
    });
    // Holds the service to answering later, from the main loop, even when it could refuse at once.
    // Callers can then rely on their callback not running inside the call that started the work.
    EXPECT_FALSE(done) << "answered before the main loop ran";
    EXPECT_TRUE(spinUntil([&] { return done; }));
    return error;
}

TEST(LoginServiceTest, RegisterWritesTheUnitThenEnablesReloadsAndStarts) {
    FakeSystemd systemd(States{{"t.service", "disabled"}});
    ASSERT_TRUE(systemd.running());
    UnitFiles files;
    auto service = files.service("t.service");
    auto error = waitFor([&](auto done) { service.registerService(std::move(done)); });
    // The message dereferences the error, which is fine because gtest evaluates it only when the
    // check fails, and then there is an error to show.
    EXPECT_FALSE(error.has_value()) << *error;
    // The order matters: the subscription comes before the job whose end it has to hear about, and
    // the reload comes before the start so that the manager runs the unit as just written.
    EXPECT_EQ(systemd.calls(), (std::vector<std::string>{"GetUnitFileState t.service", "Subscribe", "EnableUnitFiles t.service", "Reload",
                                                         "StartUnit t.service"}));
    EXPECT_EQ(service.status(), ServiceStatus::Enabled);
    EXPECT_FALSE(service.failing());
    // The value /home/x/100% "data" is written as /home/x/100%% \"data\", and the whole assignment
    // is quoted, name included. The marker is carried over from the template, and it is how later
    // calls know the file as ours.
    EXPECT_EQ(files.dir.read("units/t.service"),
              std::string(UnitFiles::marker) + "[Service]\n"
              "ExecStart=:/bin/sh -c 'exec \"$0\" \"$@\"' "
              "\"/opt/My Apps/Tarnwick.app/Contents/MacOS/Tarnwick\" \"serve\" \"--port\" \"4747\"\n"
              "Environment=\"TARNWICK_HOME=/home/x/100%% \\\"data\\\"\"\n"
              "Environment=\"TARNWICK_PORT=4747\"\n");
}

TEST(LoginServiceTest, UnregisterStopsDisablesAndRemovesTheUnit) {
    FakeSystemd systemd(States{{"t.service", "enabled"}});
    ASSERT_TRUE(systemd.running());
    UnitFiles files;
    // The marker is what allows the removal; a file without it would count as the user's and stay.
    files.dir.write("units/t.service", std::string(UnitFiles::marker) + "[Service]\n");
    auto service = files.service("t.service");
    auto error = waitFor([&](auto done) { service.unregisterService(std::move(done)); });
    EXPECT_FALSE(error.has_value()) << *error;
    EXPECT_EQ(systemd.calls(), (std::vector<std::string>{"GetUnitFileState t.service", "Subscribe", "StopUnit t.service", "DisableUnitFiles t.service",
                                                         "ResetFailedUnit t.service", "Reload"}));
    EXPECT_EQ(systemd.state("t.service"), "disabled");
    EXPECT_TRUE(files.dir.list("units").empty());
}

TEST(LoginServiceTest, AFailedStepEndsWithItsErrorText) {
    // With an empty table the state query is refused as well, but registration goes on, since an
    // unknown unit is simply one not yet registered. The refused enable is what ends it: neither
    // Reload nor StartUnit follows.
    FakeSystemd systemd(States{});
    ASSERT_TRUE(systemd.running());
    UnitFiles files;
    auto service = files.service("absent.service");
    auto error = waitFor([&](auto done) { service.registerService(std::move(done)); });
    // The manager's own words alone, without the "GDBus.Error:" prefix and error name that GLib
    // puts before a remote error's text.
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_EQ(systemd.calls(), (std::vector<std::string>{"GetUnitFileState absent.service", "Subscribe", "EnableUnitFiles absent.service"}));
}

TEST(LoginServiceTest, RegisterFailsWithAClearTextAndWritesNothingWithoutAManagerOrTemplate) {
    UnitFiles files;
    // This half has to come before the fake manager is created, as it needs the bus without one.
    auto noManager = files.service("a.service");
    EXPECT_EQ(waitFor([&](auto done) { noManager.registerService(std::move(done)); }),
              "no systemd user manager runs on the session bus");
    EXPECT_EQ(waitFor([&](auto done) { noManager.unregisterService(std::move(done)); }),
              "no systemd user manager runs on the session bus");

    FakeSystemd systemd(States{{"a.service", "disabled"}});
    ASSERT_TRUE(systemd.running());
    auto noTemplate = files.service("a.service", false);
    const auto error = waitFor([&](auto done) { noTemplate.registerService(std::move(done)); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("no service unit template"), std::string::npos) << *error;
    // Not even a state query was made, so the template is checked before the manager is asked. The
    // folder check after this covers the two attempts without a manager as well.
    EXPECT_TRUE(systemd.calls().empty());
    EXPECT_TRUE(files.dir.list("units").empty());
}

// The user's mask, in each form systemd honours, is never written over, enabled, started or
// removed, and counts as needing the user's approval.
TEST(LoginServiceTest, AMaskedUnitIsLeftAsTheUserSetIt) {
    // Three forms of mask: m.service by the manager's state, l.service by a link to /dev/null, and
    // e.service by an empty file. For the last two the table says "enabled", so RequiresApproval
    // can only come from looking at the file itself.
    FakeSystemd systemd(States{{"m.service", "masked"}, {"l.service", "enabled"}, {"e.service", "enabled"}});
    ASSERT_TRUE(systemd.running());
    UnitFiles files;
    files.dir.write("units/e.service", "");
    ASSERT_EQ(::symlink("/dev/null", (files.dir / "units/l.service").c_str()), 0);
    for (const char* unit : {"m.service", "l.service", "e.service"}) {
        auto service = files.service(unit);
        EXPECT_EQ(service.status(), ServiceStatus::RequiresApproval) << unit;
        const auto error = waitFor([&](auto done) { service.registerService(std::move(done)); });
        if (std::string(unit) == "e.service") {
            // The slash binds tighter than the plus, so the path is joined first and the text is
            // appended to it.
            EXPECT_EQ(error, files.dir / "units/e.service" + " is empty, which systemd reads as a mask");
        } else {
            EXPECT_EQ(error, std::string("the unit ") + unit + " is masked");
        }
        // Unregistering a masked unit counts as success: it is stopped, and the mask stays where
        // it is.
        EXPECT_EQ(waitFor([&](auto done) { service.unregisterService(std::move(done)); }), std::nullopt);
        bool answered = false;
        service.refreshRegistration([&](platform::ServiceRefresh r) {
            EXPECT_FALSE(r.restarted);
            EXPECT_EQ(r.error, std::nullopt);
            answered = true;
        });
        EXPECT_TRUE(spinUntil([&] { return answered; }));
        if (std::string(unit) != "e.service") {
            EXPECT_NE(service.approvalHint().find(std::string("systemctl --user unmask ") + unit), std::string::npos);
        }
    }
    // Only stops were asked for; nothing was enabled, started or disabled.
    for (const auto& c : systemd.calls()) {
        // rfind with position 0 looks only at the start of the string, so this tests for a prefix.
        EXPECT_TRUE(c.rfind("GetUnitFileState", 0) == 0 || c == "Subscribe" || c.rfind("StopUnit", 0) == 0) << c;
    }
    // A missing file would not compare equal to "", so this also shows that the empty file is
    // still there.
    EXPECT_EQ(files.dir.read("units/e.service"), "");
    char target[64] = {};
    // readlink() fails on anything but a link, so a positive length shows that the link was not
    // replaced by a file. It writes no terminator; the zeroed buffer and the size less one provide
    // it.
    EXPECT_GT(::readlink((files.dir / "units/l.service").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
}

// Like waitFor(), but for an answer that also says whether the service was restarted. It holds
// refreshRegistration() to the same rule of not answering inside the call.
ServiceRefreshResult refresh(LoginServiceSystemd& service) {
    ServiceRefreshResult out;
    bool answered = false;
    service.refreshRegistration([&](platform::ServiceRefresh r) {
        out = {r.error, r.restarted};
        answered = true;
    });
    EXPECT_FALSE(answered) << "answered before the main loop ran";
    EXPECT_TRUE(spinUntil([&] { return answered; }));
    return out;
}

TEST(LoginServiceTest, OnlyAUnitWithTheMarkerOrExactlyOurOldShapeIsOurs) {
    using platform::gtk::isOurUnit;
    // The command line as renderUnit() writes it. Without a marker a unit is ours only if it has
    // this form, the exact description and no keys beyond the known ones: adding Nice=5 to the old
    // text makes it the user's.
    const std::string runner = "ExecStart=:/bin/sh -c 'exec \"$0\" \"$@\"' \"/opt/T.app/bin/tarnwick\" \"serve\"\n";
    const std::string old = "[Unit]\nDescription=Tarnwick server\nStartLimitIntervalSec=60\nStartLimitBurst=3\n\n"
                            "[Service]\n# a comment\nType=exec\n" + runner +
                            "Environment=\"TARNWICK_PORT=4747\"\nRestart=on-failure\nRestartSec=2\n\n"
                            "[Install]\nWantedBy=default.target\n";
    const struct {
        const char* name;
        std::string text;
        bool ours;
    } cases[] = {
        {"the marker", "[Unit]\nDescription=Mine\nX-Tarnwick-Unit=yes\n[Service]\nExecStart=/bin/true\n", true},
        {"the marker with blanks", "[Unit]\n  X-Tarnwick-Unit = yes\r\n", true},
        {"a unit from before the marker", old, true},
        {"the marker outside [Unit]", "[Service]\nX-Tarnwick-Unit=yes\n" + runner, false},
        {"the user's own unit", "[Unit]\nDescription=My server\n[Service]\nExecStart=/usr/bin/myserver\n", false},
        {"our description, another program", "[Unit]\nDescription=Tarnwick server\n[Service]\nExecStart=/usr/bin/x\n", false},
        {"our old shape plus a key of the user's", old + "[Service]\nNice=5\n", false},
        {"our old shape under another description", "[Unit]\nDescription=Tarnwick server (mine)\n[Service]\n" + runner, false},
        {"no description", "[Service]\n" + runner, false},
        {"not a unit at all", "hello\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isOurUnit(c.text), c.ours) << c.name;
    // The bundle's own template carries the marker.
    std::ifstream bundled(TARNWICK_SOURCE_DIR "/bundle/service.unit");
    // A template that cannot be opened reads as empty text, which is not ours, so a wrong path
    // fails here too.
    EXPECT_TRUE(isOurUnit(std::string(std::istreambuf_iterator<char>(bundled), {})));
}

// A unit of the user's at our path is theirs: never written over, enabled, started,
// stopped or removed, and the hint says what was found and what to do.
TEST(LoginServiceTest, WhatTheUserPutAtTheUnitsPathIsLeftAlone) {
    // The three cases are a plain file without the marker, a link to a unit kept elsewhere, and a
    // runtime mask with no file at all. A linked unit with no link in the folder is only
    // NotRegistered; the link found there is what makes link.service need approval.
    FakeSystemd systemd(States{{"own.service", "enabled"}, {"link.service", "linked"}, {"rt.service", "masked-runtime"}});
    ASSERT_TRUE(systemd.running());
    UnitFiles files;
    const std::string own = "[Unit]\nDescription=My own server\n[Service]\nExecStart=/usr/bin/mine\n";
    files.dir.write("units/own.service", own);
    files.dir.write("elsewhere/link.service", own);
    ASSERT_EQ(::symlink((files.dir / "elsewhere/link.service").c_str(), (files.dir / "units/link.service").c_str()), 0);
    const struct {
        const char* unit;
        std::string found;
        std::string remedy;
    } cases[] = {
        {"own.service", files.dir / "units/own.service" + " holds a unit Tarnwick did not write", "renaming or removing it"},
        {"link.service", files.dir / "units/link.service" + " is a link to " + files.dir / "elsewhere/link.service" + ", a unit of the user's",
         "\"systemctl --user disable link.service\""},
        {"rt.service", "the unit rt.service is masked until the next login", "\"systemctl --user unmask --runtime rt.service\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        auto service = files.service(c.unit);
        EXPECT_EQ(service.status(), ServiceStatus::RequiresApproval);
        const auto hint = service.approvalHint();
        // The hint has to begin with what was found, followed by a semicolon and the remedy. The
        // same finding, without the remedy, is the error registering gives.
        EXPECT_EQ(hint.rfind(c.found + "; ", 0), 0u) << hint;
        EXPECT_NE(hint.find(c.remedy), std::string::npos) << hint;
        EXPECT_EQ(waitFor([&](auto done) { service.registerService(std::move(done)); }), c.found);
        EXPECT_EQ(waitFor([&](auto done) { service.unregisterService(std::move(done)); }), std::nullopt);
        EXPECT_EQ(refresh(service), (ServiceRefreshResult{std::nullopt, false}));
    }
    // Nothing was asked of the manager but the state, and a stop of the runtime-masked unit.
    for (const auto& c : systemd.calls()) {
        EXPECT_TRUE(c.rfind("GetUnitFileState", 0) == 0 || c == "Subscribe" || c == "StopUnit rt.service") << c;
    }
    EXPECT_EQ(files.dir.read("units/own.service"), own);
    EXPECT_EQ(files.dir.read("units/link.service"), own);
    EXPECT_EQ(systemd.state("own.service"), "enabled");
}

TEST(LoginServiceTest, AUnitFromBeforeTheMarkerIsStillSwitchedOffAndRemoved) {
    FakeSystemd systemd(States{{"t.service", "enabled"}});
    ASSERT_TRUE(systemd.running());
    UnitFiles files;
    // The program's path differs from the one in the current definition, which shows that
    // recognising an old unit depends on the form of the command and not on where the bundle was.
    files.dir.write("units/t.service", "[Unit]\nDescription=Tarnwick server\n[Service]\n"
                                       "ExecStart=:/bin/sh -c 'exec \"$0\" \"$@\"' \"/old/tarnwick\" \"serve\"\n");
    auto service = files.service("t.service");
    EXPECT_EQ(service.status(), ServiceStatus::Enabled);
    EXPECT_EQ(waitFor([&](auto done) { service.unregisterService(std::move(done)); }), std::nullopt);
    EXPECT_EQ(systemd.state("t.service"), "disabled");
    EXPECT_TRUE(files.dir.list("units").empty());
}

TEST(LoginServiceTest, ARegistrationFromAnotherBundlePathIsRewrittenAndRestarted) {
    FakeSystemd systemd(States{{"t.service", "enabled"}, {"u.service", "disabled"}});
    ASSERT_TRUE(systemd.running());
    UnitFiles files;
    // The marker makes the file ours to rewrite, and its old path makes it differ from what the
    // template gives now. That difference is what sets off the rewrite.
    files.dir.write("units/t.service", std::string(UnitFiles::marker) + "[Service]\nExecStart=\"/old/place/tarnwick\" \"serve\"\n");
    auto moved = files.service("t.service");
    EXPECT_EQ(refresh(moved), (ServiceRefreshResult{std::nullopt, true}));
    // The unit is already enabled, so there is no EnableUnitFiles: only a reload, to take in the
    // new text, and a restart, to run it.
    EXPECT_EQ(systemd.calls(), (std::vector<std::string>{"GetUnitFileState t.service", "GetUnitFileState t.service",
                                                         "Subscribe", "Reload", "RestartUnit t.service"}));
    EXPECT_NE(files.dir.read("units/t.service").value_or("").find("/opt/My Apps/"), std::string::npos);

    // Up to date, or never registered from here: nothing to do.
    EXPECT_EQ(refresh(moved), (ServiceRefreshResult{std::nullopt, false}));
    auto never = files.service("v.service");
    EXPECT_EQ(refresh(never), (ServiceRefreshResult{std::nullopt, false}));
    // A disabled one is rewritten but not started.
    files.dir.write("units/u.service", std::string(UnitFiles::marker) + "old");
    // The manager knows this unit as disabled and its file is outdated, so the file is brought up
    // to date while the user's choice not to run it stands.
    auto disabled = files.service("u.service");
    EXPECT_EQ(refresh(disabled), (ServiceRefreshResult{std::nullopt, false}));
    const auto calls = systemd.calls();
    // Still one restart after two refreshes of t.service, so the second found the file as it would
    // write it and left the running service alone.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "RestartUnit t.service"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "RestartUnit u.service"), 0);
    EXPECT_NE(files.dir.read("units/u.service").value_or("").find("/opt/My Apps/"), std::string::npos);

    // A unit that cannot be rendered any more says why and leaves the registration alone.
    const std::string before = *files.dir.read("units/t.service");
    // Built by hand because files.service() would set a definition that renders. The relative
    // program is one renderUnit() refuses, so the refresh fails before the file is touched.
    LoginServiceSystemd unrenderable("t.service", files.templatePath(), files.folder());
    unrenderable.setDefinition({"relative/tarnwick", {"serve"}, {}});
    const auto failed = refresh(unrenderable);
    ASSERT_TRUE(failed.error);
    EXPECT_NE(failed.error->find("cannot be written as a systemd unit"), std::string::npos) << *failed.error;
    EXPECT_NE(failed.error->find("the service is left as it is"), std::string::npos) << *failed.error;
    EXPECT_FALSE(failed.restarted);
    EXPECT_EQ(files.dir.read("units/t.service"), before);
}

// What the manager reports about a run, and which runs count as failing.
TEST(LoginServiceTest, ARunFailsOnAFailedJobARestartOrAFailedState) {
    using platform::gtk::UnitRun;
    using platform::gtk::runFailed;
    // The fields are the job's result, the active state, the sub state, the restart count and the
    // result, then the main process's exit code and status, which are zero when left out. One
    // restart is enough to fail a run that looks healthy now, while a run with nothing reported
    // yet, or one still starting, does not count as failed.
    const struct {
        UnitRun run;
        bool failed;
    } cases[] = {
        {{"done", "active", "running", 0, "success"}, false},
        {{"done", "activating", "start", 0, "success"}, false},
        {{"", "", "", 0, ""}, false},
        {{"failed", "failed", "failed", 0, "exit-code"}, true},
        {{"timeout", "activating", "start", 0, "success"}, true},
        {{"done", "activating", "auto-restart", 0, "exit-code"}, true},
        {{"done", "active", "running", 1, "success"}, true},
        {{"done", "failed", "failed", 0, "start-limit-hit"}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(runFailed(c.run), c.failed) << platform::gtk::describeRun(c.run);
    EXPECT_EQ(platform::gtk::describeRun({"done", "activating", "auto-restart", 2, "exit-code", 1, 127}),
              "Result=exit-code ExecMainCode=1 ExecMainStatus=127 NRestarts=2 ActiveState=activating "
              "SubState=auto-restart job=done");
    // Object paths allow only letters, digits and underscores, so other characters become an
    // underscore and their hex code: a dot (2e) gives _2e, a hyphen _2d and an at sign _40.
    EXPECT_EQ(platform::gtk::unitObjectPath("org.tarnwick.Tarnwick.service"),
              "/org/freedesktop/systemd1/unit/org_2etarnwick_2eTarnwick_2eservice");
    EXPECT_EQ(platform::gtk::unitObjectPath("a-b@c.service"), "/org/freedesktop/systemd1/unit/a_2db_40c_2eservice");
}

}  // namespace
}  // namespace tarnwick::test
