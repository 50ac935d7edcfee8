#include "menubar/menu_bar.h"

#include <cstdio>
#include <utility>

#include "desktop/navigation.h"
#include "desktop/page_bridge.h"
#include "launcher/environment.h"
#include "launcher/renderer.h"
#include "platform/workspace.h"
#include "server/listener_owner.h"
#include "server/start_sequence.h"

namespace tarnwick {

std::function<void(std::chrono::nanoseconds)> MenuBar::pollTimed;

MenuBar::MenuBar(std::string t, OpenMain o, platform::WebView* mainView)
    : token(std::move(t)), openMain(std::move(o)), mainView_(mainView) {
    platform::Tray* tray = platform::ui().tray();
    // A platform without a tray has nowhere to show a count or a card, and no notification
    // server to announce anything to.
    if (!tray) return;

    item = tray->createStatusItem({
        .title = "Tarnwick",
        .icon = "square.grid.2x2",
        .accessibleName = "Tarnwick",
    });
    if (item) {
        item->setActivateHandler([this](const platform::StatusItemActivation& a) {
            std::optional<platform::Point> below = a.point;
            // Hosts that do not know where the click was send 0, 0.
            if (below && below->x == 0 && below->y == 0) below.reset();
            if (below) lastClick_ = below;
            if (focusClosedAt_ && platform::loop().now() - *focusClosedAt_ < focusCloseGrace) {
                // This is the click that took the focus and so closed the card already.
                focusClosedAt_.reset();
                return;
            }
            toggle(below, a.activation);
        });
        item->setMenuHandler([this](int id, const platform::Activation& a) { chooseMenuEntry(id, a); });
    }

#ifdef TARNWICK_TIME_POLLS
    if (!pollTimed) {
        pollTimed = [](std::chrono::nanoseconds took) {
            std::fprintf(stderr, "Tarnwick: sessions poll took %.3f ms\n", static_cast<double>(took.count()) / 1e6);
        };
    }
#endif

    showMenu();

    notifications_ = &tray->notifications();
    notifications_->setResponseHandler([this](const platform::NotificationResponse& r) { respond(r); });

    scheduleSessions();
    scheduleLimits();
    std::weak_ptr<bool> life = alive_;
    spawn([](MenuBar* self, std::weak_ptr<bool> life) -> Task<void> {
        co_await self->poll();
        if (life.expired()) co_return;
        co_await self->pollLimits();
    }(this, life));
}

MenuBar::~MenuBar() {
    alive_.reset();
    sessionsOrder_.releaseAll();
    limitsOrder_.releaseAll();
    platform::loop().cancel(sessionsTimer_);
    platform::loop().cancel(limitsTimer_);
}

void MenuBar::scheduleSessions() {
    std::weak_ptr<bool> life = alive_;
    sessionsTimer_ = platform::loop().schedule(sessionsInterval, [this, life] {
        if (life.expired()) return;
        scheduleSessions();
        spawn(poll());
    });
}

void MenuBar::scheduleLimits() {
    std::weak_ptr<bool> life = alive_;
    limitsTimer_ = platform::loop().schedule(limitsInterval, [this, life] {
        if (life.expired()) return;
        scheduleLimits();
        spawn(pollLimits());
    });
}

void MenuBar::setToken(std::string newToken) {
    token = std::move(newToken);
    // The card's page keeps polling with the token it was loaded with, whoever holds the
    // port by now: without a token in force it goes at once.
    if (token.empty()) {
        unloadCard();
        return;
    }
    // A page with an older token would only be refused; it is loaded again the next time
    // the card opens.
    if (cardLoaded && cardToken_ != token) cardStale_ = true;
}

bool MenuBar::makeCard() {
    if (popover) return true;
    platform::Tray* tray = platform::ui().tray();
    if (!tray) return false;
    // The card's page gets neither the bridge script nor the message handler: it is the
    // server's page, but it may not reach the desktop functions.
    platform::WebViewOptions options;
    // Opaque: where the page paints nothing the card shows the theme's window colour, so no
    // compositor, first show or X server without one draws black or unblended corners.
    options.transparent = false;
    options.relatedTo = mainView_;
    // The card draws in the main view's web process, so it draws the way that view was told
    // to; only a card without a main view has the machine to ask.
    options.acceleration = mainView_ ? mainView_->acceleration() : chosenAccelerationPolicy();
    if (!card) {
        card = platform::ui().createWebView(options);
        if (!card) return false;
        platform::NavigationHandlers navigation;
        navigation.action = [this](const platform::NavigationAction& action) { return decideCardNavigation(action); };
        card->setNavigationHandlers(std::move(navigation));
    }
    popover = tray->createCard({.size = {380, 480}}, *card);
    if (!popover) return false;
    popover->setFocusLostHandler([this] {
        closeCard();
        focusClosedAt_ = platform::loop().now();
    });
    popover->setDismissHandler([this] { closeCard(); });
    popover->setNewWindowHandler([this](const std::string& url) { cardNewWindow(url); });
    popover->setWebProcessEndedHandler([this] { cardStale_ = true; });
    return true;
}

void MenuBar::toggle(std::optional<platform::Point> below, const platform::Activation& activation) {
    // Made at the first click rather than with the monitor: most runs never open the card,
    // and its view, page and share of the web process would sit in memory for nothing.
    if (!makeCard()) return;
    focusClosedAt_.reset();
    if (popover->shown()) {
        closeCard();
        return;
    }
    // Without a token in force nothing is loaded: the card shows what it showed, and is
    // loaded once a handover has proved a token again. Nor while the port is not held by
    // the user's own program; it tries again next time.
    const auto url = serverPathUrl(record().port, "?view=menubar", token);
    if ((!cardLoaded || cardStale_) && url && tokenMayGo()) {
        card->loadUrl(*url, cardTimeLimit);
        cardToken_ = token;
        cardLoaded = true;
        cardStale_ = false;
        cardEmptied_ = false;
    }
    popover->show(below, activation);
    showMenu();
}

void MenuBar::closeCard() {
    if (!popover) return;
    popover->close();
    showMenu();
}

bool MenuBar::tokenMayGo() {
    if (leaseHolds_) return leaseHolds_();
    const auto check = checkListener(record().port);
    if (check.holder == PortHolder::Stranger) unloadCard();
    return check.ours();
}

void MenuBar::unloadCard() {
    // Every poll asks; the page goes once.
    if (!card || !cardLoaded || cardEmptied_) return;
    // An empty document with no base address: nothing in it reaches the port.
    card->loadHtml("");
    cardEmptied_ = true;
    cardStale_ = true;
}

platform::NavigationPolicy MenuBar::decideCardNavigation(const platform::NavigationAction& action) {
    if (!action.url) return platform::NavigationPolicy::Allow;
    // As in the main window: the numeric address instead of "localhost", each server page
    // only after the kernel's word.
    if (const auto twin = numericTwin(*action.url)) {
        if (card) card->loadUrl(*twin, cardTimeLimit);
        return platform::NavigationPolicy::Cancel;
    }
    if (isOwnOrigin(*action.url)) {
        return !token.empty() && tokenMayGo() ? platform::NavigationPolicy::Allow : platform::NavigationPolicy::Cancel;
    }
    // The card shows the server's menu-bar view and its own empty documents, nothing else.
    // A web link the user follows there opens where the main window's would.
    if (isBoard(*action.url)) return platform::NavigationPolicy::Allow;
    if (action.userGesture && isWebAddress(*action.url)) platform::workspace().openUrl(*action.url);
    return platform::NavigationPolicy::Cancel;
}

void MenuBar::cardNewWindow(const std::string& url) {
    closeCard();
    // Only the query travels: the path and the fragment of what the card asked for are not
    // the main window's business.
    const auto end = url.find('#');
    const auto question = url.find('?');
    if (question != std::string::npos && (end == std::string::npos || question < end)) {
        const auto count = end == std::string::npos ? std::string::npos : end - question;
        openMain(url.substr(question, count), {});
    } else {
        openMain("", {});
    }
}

void MenuBar::chooseMenuEntry(int id, const platform::Activation& activation) {
    switch (id) {
        case openEntry:
            openMain("", activation);
            return;
        case agentsEntry:
            // A menu row carries no position: the card goes where the last click was.
            toggle(lastClick_, activation);
            return;
        case quitEntry:
            platform::ui().requestTerminate();
            return;
        default:
            break;
    }
    for (const auto& agent : waitingAgents_) {
        if (agent.entry != id) continue;
        // As the notification's "Open task" does.
        openMain(agent.ticket.empty() ? std::string() : "?t=" + encodeQueryValue(agent.ticket), activation);
        return;
    }
}

void MenuBar::showMenu() {
    if (!item) return;
    using Entry = platform::StatusMenuEntry;
    std::vector<Entry> menu;
    menu.push_back({openEntry, Entry::Kind::Action, "Open Tarnwick"});
    const bool cardShown = popover && popover->shown();
    menu.push_back({agentsEntry, Entry::Kind::Action, cardShown ? "Hide Agents" : "Show Agents"});
    for (const auto& agent : waitingAgents_) menu.push_back({agent.entry, Entry::Kind::Action, agent.label});
    menu.push_back({quitSeparator, Entry::Kind::Separator, ""});
    menu.push_back({quitEntry, Entry::Kind::Action, "Quit Tarnwick"});
    // Each new menu is a new layout every host reads again.
    if (menu == menu_) return;
    menu_ = menu;
    item->setMenu(std::move(menu));
}

void MenuBar::respond(const platform::NotificationResponse& r) {
    if (r.category == "permission") {
        if (r.action == "open") {
            const auto it = r.userInfo.find("ticket");
            const std::string ticket = it == r.userInfo.end() ? std::string() : it->second;
            // The ticket is the server's text: as a query value, so that it cannot add
            // parameters of its own to the main window's address.
            openMain(ticket.empty() ? std::string() : "?t=" + encodeQueryValue(ticket), r.activation);
        } else {
            toggle(std::nullopt, r.activation);
        }
    } else if (r.category == "group") {
        toggle(std::nullopt, r.activation);
    } else if (r.category == "limit") {
        if (r.action != "later") openMain("", r.activation);
    } else if (r.category == "download") {
        if (onWindowResponse_) onWindowResponse_(r);
    } else {
        openMain("", r.activation);
    }
}

void MenuBar::showStatus(std::size_t waiting) {
    const std::string title = waiting == 0 ? std::string() : " " + std::to_string(waiting);
    const std::string toolTip = waiting == 0   ? std::string()
                                : waiting == 1 ? std::string("1 agent is waiting for you")
                                               : std::to_string(waiting) + " agents are waiting for you";
    // Hosts redraw on every signal, so only changes are passed on.
    if (title != title_) {
        title_ = title;
        if (item) item->setLabel(title_);
    }
    if (toolTip != toolTip_) {
        toolTip_ = toolTip;
        if (item) item->setToolTip(toolTip_);
    }
    const std::string badge = waiting == 0 ? std::string() : waiting > 9 ? std::string("9+") : std::to_string(waiting);
    if (badge != badge_) {
        badge_ = badge;
        if (item) item->setBadge(badge_);
    }
    if ((waiting > 0) != attention_) {
        attention_ = waiting > 0;
        if (item) item->setNeedsAttention(attention_);
    }
}

void MenuBar::post(platform::Notification notification) {
    if (notifications_) notifications_->post(notification);
}

std::unique_ptr<MenuBar> makeMenuBar(std::string token, OpenMain openMain, platform::WebView* mainView) {
    return std::make_unique<MenuBar>(std::move(token), std::move(openMain), mainView);
}

}  // namespace tarnwick
