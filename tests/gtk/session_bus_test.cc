// The session bus that comes back: a bus of the test's own on a socket at a fixed path,
// stopped and started again there, as when the desktop session's bus crashes and is
// restarted.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main_loop_wait.h"
#include "platform/gtk/gtk_object.h"
#include "platform/gtk/gtk_session_bus.h"

namespace tarnwick::test {
namespace {

using platform::gtk::BusReconnector;
using platform::gtk::GObjectPtr;

constexpr const char* kConfig = R"XML(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)XML";

// A dbus-daemon at one address, that can be killed and started again there. While it
// exists, it is the session bus of this process.
class RestartableBus {
public:
    RestartableBus() {
        g_autofree char* dir = g_dir_make_tmp("tarnwick-bus-XXXXXX", nullptr);
        dir_ = dir ? dir : "";
        socket_ = dir_ + "/bus";
        config_ = dir_ + "/bus.conf";
        std::string text = kConfig;
        text.replace(text.find("@SOCKET@"), 8, socket_);
        g_file_set_contents(config_.c_str(), text.c_str(), -1, nullptr);
        const char* before = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        if (before) previous_ = before;
        g_setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), TRUE);
    }
    ~RestartableBus() {
        stop();
        if (previous_) g_setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), TRUE);
        else g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
        g_unlink(socket_.c_str());
        g_unlink(config_.c_str());
        g_rmdir(dir_.c_str());
    }

    std::string address() const { return "unix:path=" + socket_; }

    // Returns once the bus listens: it prints its address only then.
    bool start() {
        g_unlink(socket_.c_str());
        const std::string configArg = "--config-file=" + config_;
        process_ = GObjectPtr<GSubprocess>::adopt(g_subprocess_new(
            G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr, "dbus-daemon", configArg.c_str(), "--nofork",
            "--nopidfile", "--print-address", nullptr));
        if (!process_) return false;
        g_autoptr(GDataInputStream) out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get()));
        g_autofree char* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
        return line != nullptr;
    }

    // The bus ends the way a crashed one does, with no goodbye to anyone on it.
    void stop() {
        if (!process_) return;
        g_subprocess_force_exit(process_.get());
        g_subprocess_wait(process_.get(), nullptr, nullptr);
        process_.reset();
    }

private:
    std::string dir_;
    std::string socket_;
    std::string config_;
    std::optional<std::string> previous_;
    GObjectPtr<GSubprocess> process_;
};

GObjectPtr<GDBusConnection> connectTo(const std::string& address) {
    return GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
}

TEST(SessionBusTest, ConnectsAgainEachTimeABusAnswersAtTheAddress) {
    RestartableBus bus;
    ASSERT_TRUE(bus.start());
    GObjectPtr<GDBusConnection> first = connectTo(bus.address());
    ASSERT_TRUE(first);

    int closes = 0;
    std::vector<GObjectPtr<GDBusConnection>> connections;
    BusReconnector reconnect(
        first.get(), [&] { ++closes; },
        [&](GDBusConnection* next) { connections.push_back(GObjectPtr<GDBusConnection>::retain(next)); },
        std::chrono::milliseconds(50));

    for (int round = 1; round <= 2; ++round) {
        bus.stop();
        ASSERT_TRUE(spinUntil([&] { return closes == round; })) << "round " << round;
        ASSERT_TRUE(bus.start());
        ASSERT_TRUE(spinUntil([&] { return connections.size() == static_cast<size_t>(round); }))
            << "round " << round;
        GDBusConnection* next = connections.back().get();
        EXPECT_FALSE(g_dbus_connection_is_closed(next));
        EXPECT_NE(g_dbus_connection_get_unique_name(next), nullptr);
    }
    EXPECT_EQ(closes, 2);
}

}  // namespace
}  // namespace tarnwick::test
