#pragma once
// A tray that shows nothing and records what the monitor asked of it: the status item's
// label, tooltip and attention, the card's shows and closes, and every notification posted
// and withdrawn. A test drives it as the desktop would: a click on the item, a focus loss,
// a click on a notification's button.
//
//   tarnwick::test::FakeUi ui;
//   tarnwick::test::FakeTray tray;
//   ui.trayPlatform = &tray;               // before the MenuBar is made
//   tray.item->click({{400, 30}});         // as the host's Activate(400, 30)
//   tray.notifications.respond("ask-12", "open");
//   EXPECT_EQ(tray.notifications.posted.back().title, "Claude Code is waiting for you");
//
// The objects handed out are owned by the monitor; the pointers here stay valid while it
// lives, so declare the FakeTray before the MenuBar.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace tarnwick::test {

class FakeStatusItem : public platform::StatusItem {
public:
    explicit FakeStatusItem(platform::StatusItemOptions o) : options(std::move(o)) {}

    void setLabel(const std::string& text) override { labels.push_back(text); }
    void setBadge(const std::string& text) override { badges.push_back(text); }
    void setToolTip(const std::string& text) override { toolTips.push_back(text); }
    void setNeedsAttention(bool on) override { attention.push_back(on); }
    void setMenu(std::vector<platform::StatusMenuEntry> entries) override { menus.push_back(std::move(entries)); }
    void setActivateHandler(std::function<void(const platform::StatusItemActivation&)> h) override {
        handler_ = std::move(h);
    }
    void setMenuHandler(std::function<void(int, const platform::Activation&)> h) override {
        menuHandler_ = std::move(h);
    }
    bool hosted() const override { return isHosted; }

    // As the host's Activate(x, y), or a host that sends no point.
    void click(std::optional<platform::Point> point, platform::Activation activation = {});
    // As a host's click on the menu row labelled `label` of the last menu; false when the
    // menu has no such row.
    bool chooseMenuEntry(const std::string& label, platform::Activation activation = {});

    // The labels of the last menu's rows, "-" for a separator.
    std::vector<std::string> menuLabels() const;
    std::string label() const { return labels.empty() ? std::string() : labels.back(); }
    std::string badge() const { return badges.empty() ? std::string() : badges.back(); }
    std::string toolTip() const { return toolTips.empty() ? std::string() : toolTips.back(); }
    bool needsAttention() const { return !attention.empty() && attention.back(); }

    const platform::StatusItemOptions options;
    // Every call, in order, so a test sees that an unchanged value was not sent again.
    std::vector<std::string> labels;
    std::vector<std::string> badges;
    std::vector<std::vector<platform::StatusMenuEntry>> menus;
    std::vector<std::string> toolTips;
    std::vector<bool> attention;
    bool isHosted = true;

private:
    std::function<void(const platform::StatusItemActivation&)> handler_;
    std::function<void(int, const platform::Activation&)> menuHandler_;
};

class FakeCard : public platform::Card {
public:
    struct Show {
        std::optional<platform::Point> below;
        platform::Activation activation;
    };

    FakeCard(platform::CardOptions o, platform::WebView& content) : options(o), content(content) {}

    void show(std::optional<platform::Point> below, const platform::Activation& activation) override;
    void close() override;
    bool shown() const override { return shown_; }
    void setFocusLostHandler(std::function<void()> h) override { focusLost_ = std::move(h); }
    void setDismissHandler(std::function<void()> h) override { dismiss_ = std::move(h); }
    void setNewWindowHandler(std::function<void(const std::string&)> h) override { newWindow_ = std::move(h); }
    void setWebProcessEndedHandler(std::function<void()> h) override { processEnded_ = std::move(h); }

    // As the desktop and the engine would.
    void loseFocus();
    void pressEscape();
    void requestNewWindow(const std::string& url);
    void endWebProcess();

    const platform::CardOptions options;
    platform::WebView& content;
    std::vector<Show> shows;
    int closes = 0;

private:
    bool shown_ = false;
    std::function<void()> focusLost_;
    std::function<void()> dismiss_;
    std::function<void(const std::string&)> newWindow_;
    std::function<void()> processEnded_;
};

class FakeNotificationCentre : public platform::NotificationCentre {
public:
    std::optional<platform::NotificationCapabilities> capabilities() const override { return caps; }
    void post(const platform::Notification& n) override { posted.push_back(n); }
    void withdraw(const std::vector<std::string>& ids) override { withdrawn.push_back(ids); }
    void setResponseHandler(std::function<void(const platform::NotificationResponse&)> h) override {
        handler_ = std::move(h);
    }
    void setServerChangedHandler(std::function<void()> h) override { serverChanged_ = std::move(h); }

    // A click on a button (or "default" for the body) of the last notification posted under
    // `identifier`, handing back its category and user information as a server would.
    void respond(const std::string& identifier, const std::string& action, platform::Activation activation = {});
    // The posted notification's identifiers, in order.
    std::vector<std::string> identifiers() const;

    std::optional<platform::NotificationCapabilities> caps = platform::NotificationCapabilities{true, false};
    std::vector<platform::Notification> posted;
    std::vector<std::vector<std::string>> withdrawn;

private:
    std::function<void(const platform::NotificationResponse&)> handler_;
    std::function<void()> serverChanged_;
};

class FakeTray : public platform::Tray {
public:
    std::unique_ptr<platform::StatusItem> createStatusItem(const platform::StatusItemOptions& options) override;
    std::unique_ptr<platform::Card> createCard(const platform::CardOptions& options, platform::WebView& content) override;
    platform::NotificationCentre& notifications() override { return centre; }

    FakeStatusItem* item = nullptr;
    FakeCard* card = nullptr;
    FakeNotificationCentre centre;
};

}  // namespace tarnwick::test
