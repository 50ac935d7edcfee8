/*
 * Stands in for the window system by storing requests in plain vectors and counters, and by
 * calling the App's handlers when a test says so. FakeUi creates the views, windows and login
 * services, hands over their ownership and keeps raw pointers to them. Results of async functions,
 * snapshots and registering or unregistering the service are posted to the installed loop instead
 * of being delivered inside the call, so a test has to run the loop to see them. run() stores the
 * delegate that both termination methods later consult.
 */
#include "tests/support/fake_ui.h"

#include "platform/loop.h"

namespace tarnwick::test {

// ---- FakeWebView ------------------------------------------------------------------------

void FakeWebView::loadHtml(const std::string& html) {
    loads.push_back({Load::Kind::Html, html, std::chrono::milliseconds(0), platform::loop().now()});
}

void FakeWebView::loadUrl(const std::string& url, std::chrono::milliseconds timeLimit) {
    loads.push_back({Load::Kind::Url, url, timeLimit, platform::loop().now()});
}

std::string FakeWebView::currentUrl() const {
    if (loads.empty()) return {};
    // Only the last load counts: a URL followed by loadHtml() gives "about:blank", and no load at
    // all gives an empty string.
    return loads.back().kind == Load::Kind::Url ? loads.back().content : "about:blank";
}

void FakeWebView::evaluateScript(const std::string& script) {
    scripts.push_back(script);
    // The script is recorded first, so the hook already finds it at the end of scripts.
    if (onScript) onScript(script);
}

void FakeWebView::callAsyncFunction(const std::string& body, std::function<void(std::string)> done) {
    asyncBodies.push_back(body);
    // The answer is worked out now and only its delivery is posted, so replacing asyncAnswer
    // afterwards does not change a call already made.
    auto text = asyncAnswer(body);
    platform::loop().post([done = std::move(done), text = std::move(text)] { done(text); });
}

void FakeWebView::snapshotPng(const std::string& path, std::function<void(bool)> done) {
    snapshots.push_back(path);
    platform::loop().post([done = std::move(done), ok = snapshotSucceeds] { done(ok); });
}

void FakeWebView::finishNavigation() {
    if (navigationFinished_) navigationFinished_();
}

void FakeWebView::post(platform::ScriptMessage message, platform::ReplyFunction reply) {
    // Without a message handler the message is dropped and reply is not called.
    if (messageHandler_) messageHandler_(std::move(message), std::move(reply));
}

std::vector<std::string> FakeWebView::htmlLoads() const {
    std::vector<std::string> out;
    for (const auto& l : loads) {
        if (l.kind == Load::Kind::Html) out.push_back(l.content);
    }
    return out;
}

std::vector<std::string> FakeWebView::urls() const {
    std::vector<std::string> out;
    for (const auto& l : loads) {
        if (l.kind == Load::Kind::Url) out.push_back(l.content);
    }
    return out;
}

// ---- FakeWindow -------------------------------------------------------------------------

void FakeWindow::present() {
    ++presents;
    visible_ = true;
}

void FakeWindow::presentWith(const platform::Activation& activation) {
    activations.push_back(activation);
    present();
}

void FakeWindow::setContentSize(platform::Size size) {
    resizes.push_back(size);
    content_ = size;
}

// ---- FakeLoginService -------------------------------------------------------------------

void FakeLoginService::registerService(std::function<void(std::optional<std::string>)> done) {
    calls.push_back("register");
    // The hook runs before registerError is copied into the posted job, so it can still decide
    // this call's result; a change made after that affects later calls only.
    if (onRegister) onRegister();
    platform::loop().post([done = std::move(done), error = registerError] { done(error); });
}

void FakeLoginService::unregisterService(std::function<void(std::optional<std::string>)> done) {
    calls.push_back("unregister");
    if (onUnregister) onUnregister();
    platform::loop().post([done = std::move(done), error = unregisterError] { done(error); });
}

// ---- FakeUi -----------------------------------------------------------------------------

FakeUi::FakeUi() { platform::installUi(this); }

FakeUi::~FakeUi() { platform::installUi(nullptr); }

int FakeUi::run(platform::AppDelegate& delegate, const std::string& id) {
    applicationId = id;
    delegate_ = &delegate;
    runPolicy = delegate.accelerationPolicy();
    delegate.applicationDidFinishLaunching();
    return 0;
}

void FakeUi::requestTerminate() {
    ++terminateRequests;
    if (!delegate_) return;
    const auto answer = delegate_->applicationShouldTerminate();
    terminateAnswers.push_back(answer);
    // Any answer but Now leaves the run going; replyToTerminate(true) can then finish it.
    if (answer == platform::TerminateReply::Now) {
        delegate_->applicationWillTerminate();
        terminated = true;
    }
}

void FakeUi::replyToTerminate(bool proceed) {
    terminateReplies.push_back(proceed);
    // After an immediate Now, a late true is still recorded, but applicationWillTerminate() is not
    // called a second time.
    if (proceed && delegate_ && !terminated) {
        delegate_->applicationWillTerminate();
        terminated = true;
    }
}

void FakeUi::setMainMenu(const std::vector<platform::Menu>& m) {
    menus = m;
    ++menusSet;
}

std::unique_ptr<platform::WebView> FakeUi::createWebView(const platform::WebViewOptions& options) {
    auto view = std::make_unique<FakeWebView>(options);
    // `web` stays the main view: the monitor's card is made later, without the handler.
    if (!web || !options.messageHandler.empty()) web = view.get();
    webViews.push_back(view.get());
    return view;
}

std::unique_ptr<platform::Window> FakeUi::createWindow(const platform::WindowOptions& options, platform::WebView&) {
    auto w = std::make_unique<FakeWindow>(options, savedContent.value_or(options.content));
    // The marks are copied at creation, so what the window remembers later does not flow back into
    // savedMarks.
    w->marks = savedMarks;
    window = w.get();
    return w;
}

std::unique_ptr<platform::LoginService> FakeUi::loginService(const std::string& name) {
    serviceName = name;
    auto s = std::make_unique<FakeLoginService>(serviceStatus);
    service = s.get();
    return s;
}

// The pointer leads into menus, so it must not be kept across a setMainMenu() call, which replaces
// the contents.
platform::MenuItem* FakeUi::findItem(const std::string& title) {
    for (auto& menu : menus) {
        for (auto& item : menu.items) {
            if (item.title == title) return &item;
        }
    }
    return nullptr;
}

}  // namespace tarnwick::test
