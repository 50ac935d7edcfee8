/*
 * Plays the desktop's side of a tray: the driving methods call the handlers the monitor
 * registered, directly on the caller's stack, with data taken from what it last handed over.
 * Creation gives ownership to the caller and keeps a raw pointer, so the test reaches the same
 * object. Clicks, menu choices and notification responses abort the process if their handler was
 * not set first, whereas card events without a handler are dropped.
 */
#include "tests/support/fake_tray.h"

#include <cstdio>
#include <cstdlib>

namespace tarnwick::test {

namespace {
// A test that drives what was never set up is broken; say so instead of going on.
void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fake tray: %s\n", what);
    std::abort();
}
}  // namespace

void FakeStatusItem::click(std::optional<platform::Point> point, platform::Activation activation) {
    require(bool(handler_), "the monitor set no activate handler");
    handler_({point, std::move(activation)});
}

bool FakeStatusItem::chooseMenuEntry(const std::string& label, platform::Activation activation) {
    require(bool(menuHandler_), "the monitor set no menu handler");
    if (menus.empty()) return false;
    // Only the latest menu counts, and the first Action entry with the label wins. The handler may
    // call setMenu(), which can reallocate menus, so the loop must return without touching entry
    // again.
    for (const auto& entry : menus.back()) {
        if (entry.kind != platform::StatusMenuEntry::Kind::Action || entry.label != label) continue;
        menuHandler_(entry.id, activation);
        return true;
    }
    return false;
}

std::vector<std::string> FakeStatusItem::menuLabels() const {
    std::vector<std::string> out;
    if (menus.empty()) return out;
    for (const auto& entry : menus.back()) {
        out.push_back(entry.kind == platform::StatusMenuEntry::Kind::Separator ? "-" : entry.label);
    }
    return out;
}

void FakeCard::show(std::optional<platform::Point> below, const platform::Activation& activation) {
    shows.push_back({below, activation});
    shown_ = true;
}

void FakeCard::close() {
    ++closes;
    shown_ = false;
}

void FakeCard::loseFocus() {
    // A hidden card reports no focus loss, so a second loss after the card was closed does
    // nothing.
    if (shown_ && focusLost_) focusLost_();
}

void FakeCard::pressEscape() {
    if (shown_ && dismiss_) dismiss_();
}

void FakeCard::requestNewWindow(const std::string& url) {
    if (newWindow_) newWindow_(url);
}

void FakeCard::endWebProcess() {
    if (processEnded_) processEnded_();
}

void FakeNotificationCentre::respond(const std::string& identifier, const std::string& action,
                                     platform::Activation activation) {
    require(bool(handler_), "the monitor set no response handler");
    // Searching from the back finds the latest post: if one identifier was posted twice, the
    // second one's category and userInfo go back. Withdrawn notifications still match, since
    // withdraw() only records the identifiers.
    for (auto it = posted.rbegin(); it != posted.rend(); ++it) {
        if (it->identifier != identifier) continue;
        handler_({identifier, it->category, it->userInfo, action, std::move(activation)});
        return;
    }
    require(false, "no notification was posted under that identifier");
}

std::vector<std::string> FakeNotificationCentre::identifiers() const {
    std::vector<std::string> out;
    for (const auto& n : posted) out.push_back(n.identifier);
    return out;
}

std::unique_ptr<platform::StatusItem> FakeTray::createStatusItem(const platform::StatusItemOptions& options) {
    auto made = std::make_unique<FakeStatusItem>(options);
    // Taken before the return gives up ownership; a second creation makes item point to the newer
    // object.
    item = made.get();
    return made;
}

std::unique_ptr<platform::Card> FakeTray::createCard(const platform::CardOptions& options, platform::WebView& content) {
    auto made = std::make_unique<FakeCard>(options, content);
    card = made.get();
    return made;
}

}  // namespace tarnwick::test
