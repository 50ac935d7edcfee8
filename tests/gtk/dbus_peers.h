#pragma once
// Stand-ins for the desktop's D-Bus services, each on a connection of its own to the
// private session bus with_display.sh starts: a notification server that records what it
// was asked and clicks on request, and a StatusNotifierWatcher that records registrations
// and speaks to the registered item as a tray host would.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::test {

// A GVariant that is ours to unref.
struct Variant {
    Variant() = default;
    explicit Variant(GVariant* v) : value(v) {}
    Variant(Variant&& other) noexcept : value(other.value) { other.value = nullptr; }
    Variant& operator=(Variant&& other) noexcept {
        std::swap(value, other.value);
        return *this;
    }
    ~Variant() {
        if (value) g_variant_unref(value);
    }
    explicit operator bool() const { return value != nullptr; }
    GVariant* value = nullptr;
};

class BusPeer {
public:
    BusPeer();
    virtual ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    GDBusConnection* connection() const { return connection_; }
    std::string uniqueName() const;
    // Takes `name` on the bus and waits until the bus has given it.
    bool own(const std::string& name);
    // Leaves the bus: every name goes, as when the program behind it ends.
    void disconnect();

    // Calls a method and runs the main loop until the answer comes (the peer on the other
    // side is served by the same loop). Null for an error, with its text in `error`.
    Variant call(const std::string& destination, const std::string& path,
                 const std::string& interface, const std::string& method, GVariant* args,
                 std::string* error = nullptr);
    void emit(const std::string& path, const std::string& interface, const std::string& signal,
              GVariant* args);

    // Called after each call or signal the peer has recorded, for a watcher of the records
    // that runs outside the test's own loop.
    std::function<void()> changed;

protected:
    GDBusConnection* connection_ = nullptr;
};

class FakeNotificationServer final : public BusPeer {
public:
    struct NotifyCall {
        std::uint32_t replacesId = 0;
        std::string appIcon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        std::uint32_t id = 0;  // what the server answered
    };

    explicit FakeNotificationServer(std::vector<std::string> capabilities = {"actions", "body",
                                                                             "body-markup"});
    ~FakeNotificationServer() override;

    // Registers the object and takes org.freedesktop.Notifications.
    bool start();

    // While set, Notify calls are answered only by releaseHeld().
    bool holdReplies = false;
    void releaseHeld();
    std::size_t heldCount() const { return held_.size(); }

    void emitAction(std::uint32_t id, const std::string& action);
    void emitActivationToken(std::uint32_t id, const std::string& token);
    void emitClosed(std::uint32_t id, std::uint32_t reason);

    std::vector<std::string> capabilities;
    std::vector<NotifyCall> notifies;
    std::vector<std::uint32_t> closes;
    int capabilityQueries = 0;

    struct Held {
        GDBusMethodInvocation* invocation;
        std::uint32_t id;
    };

private:
    static void method(GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant*, GDBusMethodInvocation*, gpointer);
    std::uint32_t nextId_ = 100;
    guint object_ = 0;
    std::vector<Held> held_;
};

class FakeWatcher final : public BusPeer {
public:
    FakeWatcher();
    ~FakeWatcher() override;

    // Registers the watcher object and takes org.kde.StatusNotifierWatcher.
    bool start();

    struct Registration {
        std::string service;  // as the item sent it: a bus name, or an object path
        std::string sender;
        // Where the item is, read from `service` as the desktops' watchers read it.
        std::string busName;
        std::string path;
    };
    std::vector<Registration> registrations;
    // How often each StatusNotifierItem and dbusmenu signal arrived, by name.
    std::map<std::string, int> signalCounts;
    // The revision the last LayoutUpdated named.
    std::uint32_t lastLayoutRevision = 0;
    // The labels ItemsPropertiesUpdated told, by row id.
    std::map<int, std::string> updatedLabels;

    // The registered item's property, read as a host reads it.
    Variant itemProperty(const std::string& name);
    // The item's methods, as a host calls them.
    bool activate(int x, int y);
    bool provideToken(const std::string& token);
    Variant menuLayout();
    // The menu's rows under its root, as a host reads them, and the layout's revision.
    struct MenuRow {
        int id = 0;
        std::string label;
        std::string type;  // "" for a plain entry, "separator"
        bool operator==(const MenuRow&) const = default;
    };
    std::vector<MenuRow> menuRows(std::uint32_t* revision = nullptr);
    bool menuClicked(int id, std::uint32_t timestamp);
    // Any dbusmenu event, with the error text when the item refused it.
    bool menuEvent(int id, const std::string& event, std::uint32_t timestamp, std::string* error = nullptr);

private:
    static void method(GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant*, GDBusMethodInvocation*, gpointer);
    static void onSignal(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant*, gpointer);
    std::string itemBusName() const;
    std::string itemPath() const;
    guint object_ = 0;
    guint subscription_ = 0;
    guint menuSubscription_ = 0;
};

}  // namespace tarnwick::test
