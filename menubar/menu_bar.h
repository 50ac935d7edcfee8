#pragma once
// The menu-bar monitor: an icon with the number of agents waiting for the user, a card with
// the server's menu-bar view, and the pollers behind them. One exists per process, from the
// first handover of the server page on; it is never replaced. Everything here runs on the
// main thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <coroutine>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "menubar/sessions_reader.h"
#include "platform/loop.h"
#include "platform/task.h"
#include "platform/tray.h"
#include "platform/ui.h"

namespace tarnwick {

struct ListenerCheck;

// Brings the main window forward (with the activation the user's action came with, when
// there is one) and, when `path` is not empty, loads that server path ("?" and a query)
// into it with the current token.
using OpenMain = std::function<void(const std::string& path, const platform::Activation& activation)>;

using Json = nlohmann::json;
using WallTime = std::chrono::system_clock::time_point;

// The server's JSON, as the API client takes it: the whole body, refused when it is nested
// deeper than `maxJsonDepth` or when its top level is neither an object nor an array.
inline constexpr std::size_t maxJsonDepth = 64;
inline constexpr std::size_t maxJsonBody = 16 * 1024 * 1024;
std::optional<Json> parseApiBody(std::string_view body);

// The internet date-time forms: full date, "T", full time with optional fractional seconds,
// "Z" or an offset with a colon.
class IsoDateFormat {
public:
    explicit IsoDateFormat(bool fractionalSeconds) : fractionalSeconds_(fractionalSeconds) {}
    // With fractional seconds on, the fraction is required; off, it is refused.
    std::optional<WallTime> parse(std::string_view text) const;

private:
    bool fractionalSeconds_;
};

// The warning keys already announced, oldest first. Holds at most `capacity` keys; a new one
// beyond that pushes the oldest out.
class WarnedKeys {
public:
    static constexpr std::size_t capacity = 1024;
    bool contains(const std::string& key) const { return keys_.count(key) != 0; }
    void insert(const std::string& key);
    std::size_t size() const { return order_.size(); }

private:
    std::unordered_set<std::string> keys_;
    std::deque<std::string> order_;
};

// The key under which a limit window's warning is remembered: the provider, the window and
// the reset time, each in a text form in which no two different JSON values look alike.
// Long keys are replaced by their SHA-256.
std::string warningKey(const Json* provider, const Json* window, const Json* resetsAt);

// `text` as a URL query value: everything but the unreserved characters percent-encoded.
std::string encodeQueryValue(std::string_view text);

// Hands out turns in the order answers arrived, so that a poll's decisions wait for those of
// every poll answered before it, even when its body was parsed sooner.
class ArrivalOrder {
public:
    ArrivalOrder() = default;
    ArrivalOrder(const ArrivalOrder&) = delete;
    ArrivalOrder& operator=(const ArrivalOrder&) = delete;

    std::uint64_t take() { return arrived_++; }

    struct Turn {
        ArrivalOrder& order;
        std::uint64_t ticket;
        bool await_ready() const noexcept { return order.decided_ == ticket; }
        void await_suspend(std::coroutine_handle<> h) { order.parked_[ticket] = h; }
        void await_resume() const noexcept {}
    };
    // Resumes once every earlier ticket is done.
    Turn turn(std::uint64_t ticket) { return Turn{*this, ticket}; }
    void done();
    // Resumes everything still waiting, for an owner that goes away; the waiters must not
    // touch it any more.
    void releaseAll();

private:
    std::uint64_t arrived_ = 0;
    std::uint64_t decided_ = 0;
    std::map<std::uint64_t, std::coroutine_handle<>> parked_;
};

class MenuBar {
public:
    static constexpr double waitBeforeNotifying = 30.0;
    static constexpr std::chrono::milliseconds sessionsInterval{3000};
    static constexpr std::chrono::milliseconds limitsInterval{60000};
    static constexpr std::chrono::milliseconds requestTimeLimit{10000};
    static constexpr std::chrono::milliseconds cardTimeLimit{60000};
    // A click on the tray icon takes the focus from the card before the click itself is
    // reported; an activation this soon after a focus-loss close is that same click.
    static constexpr std::chrono::milliseconds focusCloseGrace{500};

    // `mainView` is the main window's web view, whose web process and acceleration policy the
    // card shares; may be null, and must outlive the monitor. Without a tray on this
    // platform the monitor shows nothing and polls nothing.
    MenuBar(std::string token, OpenMain openMain, platform::WebView* mainView = nullptr);
    virtual ~MenuBar();
    MenuBar(const MenuBar&) = delete;
    MenuBar& operator=(const MenuBar&) = delete;

    // ---- Class-level members of the API client ----
    static std::string name(std::string_view provider);
    static std::optional<WallTime> date(const Json* value);
    // `date` of a JSON string with this text.
    static std::optional<WallTime> dateOfText(std::string_view text);
    static const IsoDateFormat& iso();

    // A new server start issued a new token; requests and pages from now on carry it. The
    // empty text while none is in force: nothing is requested or loaded then, and the card's
    // page, which holds the old token and sends it with its own requests, goes at once.
    void setToken(std::string newToken);

    // Asked right before a poll or the card's page carries the token to the port: true while
    // the token's lease holds. Without a lease check, true when the kernel says every listener
    // there is this user's; another user's listener unloads the card.
    bool tokenMayGo();
    // The owner of the token's lease answers whether it still holds, read afresh.
    void setLeaseCheck(std::function<bool()> check) { leaseHolds_ = std::move(check); }
    // The answer to a notification of the window's (category "download"): the monitor owns
    // the one response handler, and passes these on.
    void setWindowResponder(std::function<void(const platform::NotificationResponse&)> handler) {
        onWindowResponse_ = std::move(handler);
    }
    // Takes the server's page out of the card; the next opening loads it again.
    void unloadCard();

    // Shows the card, or closes it when it is shown. `below` is where the tray host said the
    // click was, when it said.
    void toggle(std::optional<platform::Point> below = std::nullopt, const platform::Activation& activation = {});

    // One GET of the server's API ("/sessions"); nothing on any failure.
    Task<std::optional<Json>> get(std::string path);
    Task<void> poll();
    Task<void> pollLimits();

    // The answer to a click on one of our notifications.
    void respond(const platform::NotificationResponse& response);

    // What the status item shows: " " + the waiting count, or nothing.
    const std::string& title() const { return title_; }

    // The tray item's menu: "Open Tarnwick", the card's toggle, one row per agent waiting
    // for an answer, a separator and "Quit Tarnwick". The fixed rows keep these ids; each
    // waiting approval gets one of its own from `firstAgentEntry` on, kept while it waits
    // and never given to another.
    static constexpr int openEntry = 1;
    static constexpr int agentsEntry = 2;
    static constexpr int quitSeparator = 3;
    static constexpr int quitEntry = 4;
    static constexpr int firstAgentEntry = 100;
    // A waiting agent's row is cut to this many characters, so a long ticket title does not
    // stretch the menu across the screen.
    static constexpr std::size_t agentEntryLength = 64;
    const std::vector<platform::StatusMenuEntry>& trayMenu() const { return menu_; }
    // What a choice of a row of that menu does.
    void chooseMenuEntry(int id, const platform::Activation& activation = {});

    // ---- Fields ----
    std::unique_ptr<platform::StatusItem> item;
    // Both made at the first toggle(); null until then.
    std::unique_ptr<platform::Card> popover;
    std::unique_ptr<platform::WebView> card;
    std::string token;
    const OpenMain openMain;
    std::unordered_set<std::int64_t> seen;
    WarnedKeys limitsWarned;
    bool cardLoaded = false;

    // For the benchmark build: called after each sessions poll's decisions with the time
    // from the body's arrival to the end of them, parsing included.
    static std::function<void(std::chrono::nanoseconds)> pollTimed;

private:
    // An agent waiting for an answer, as its menu row shows it.
    struct WaitingAgent {
        std::int64_t approval = 0;
        int entry = 0;
        std::string label;
        std::string ticket;  // "" when the session names none
    };

    void showStatus(std::size_t waiting);
    void showWaitingAgents(const std::vector<WaitingSession>& waiting);
    // Composes the tray menu and hands it to the item when it differs from the last one.
    void showMenu();
    void closeCard();
    void decideSessions(const SessionsAnswer& answer);
    void decideLimits(const Json& value);
    void post(platform::Notification notification);
    void scheduleSessions();
    void scheduleLimits();
    void cardNewWindow(const std::string& url);
    platform::NavigationPolicy decideCardNavigation(const platform::NavigationAction& action);
    // Makes the card's view and window unless they are there; false when this platform
    // cannot show one.
    bool makeCard();
    // The first half of get(): the body of a 200 answer, nothing on any failure.
    Task<std::optional<std::string>> fetchBody(std::string path);
    // The second half: the body parsed on a background thread.
    static Task<std::optional<Json>> parseOffMainThread(std::string body);
    // The sessions answer read on a background thread, where the body is also freed.
    static Task<std::optional<SessionsAnswer>> readSessionsOffMainThread(std::string body);

    platform::WebView* const mainView_;
    platform::NotificationCentre* notifications_ = nullptr;
    std::string title_;
    std::string toolTip_;
    std::string badge_;
    bool attention_ = false;
    std::vector<WaitingAgent> waitingAgents_;
    int nextAgentEntry_ = firstAgentEntry;
    std::vector<platform::StatusMenuEntry> menu_;
    // Where the last click on the item was, for a card opened from the menu, which carries
    // no position of its own.
    std::optional<platform::Point> lastClick_;
    // The card's page must be requested again: its web process ended, or it carries a token
    // the server no longer accepts.
    bool cardStale_ = false;
    std::string cardToken_;
    std::optional<platform::Clock::time_point> focusClosedAt_;
    std::function<bool()> leaseHolds_;
    std::function<void(const platform::NotificationResponse&)> onWindowResponse_;
    // The card's page was taken out because another user held the port.
    bool cardEmptied_ = false;
    ArrivalOrder sessionsOrder_;
    ArrivalOrder limitsOrder_;
    platform::TimerId sessionsTimer_ = 0;
    platform::TimerId limitsTimer_ = 0;
    // Outstanding polls hold this weakly, so an answer that comes after the monitor has gone
    // touches nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The monitor for this platform.
std::unique_ptr<MenuBar> makeMenuBar(std::string token, OpenMain openMain, platform::WebView* mainView = nullptr);

}  // namespace tarnwick
