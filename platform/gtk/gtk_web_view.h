/*
 * Puts a WebKitGTK view behind the WebView interface: callers drive pages through the overrides,
 * while GTK code reaches the native objects through two accessors. All of the object's own data
 * sits in one shared State, so a completion that fires late can find its weak pointer expired.
 */
#pragma once
// The web view on WebKitGTK 4.1.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "platform/ui.h"

namespace tarnwick::platform::gtk {

class WebViewGtk final : public WebView {
public:
    explicit WebViewGtk(const WebViewOptions& options);
    ~WebViewGtk() override;
    // A copy would share state_, leaving two objects over one State.
    WebViewGtk(const WebViewGtk&) = delete;
    WebViewGtk& operator=(const WebViewGtk&) = delete;

    // WindowGtk moves this widget from any earlier parent into its box and asks for it again in
    // its destructor, so this object must outlive that window.
    GtkWidget* widget() const;
    WebKitWebView* view() const;

    void loadHtml(const std::string& html) override;
    void loadUrl(const std::string& url, std::chrono::milliseconds timeLimit) override;
    void reload() override;
    std::string currentUrl() const override;
    AccelerationPolicy acceleration() const override;
    void evaluateScript(const std::string& script) override;
    void callAsyncFunction(const std::string& body,
                           std::function<void(std::string text)> done) override;
    void snapshotPng(const std::string& path, std::function<void(bool ok)> done) override;
    void performEditing(StandardAction action) override;
    void endPageProcess() override;
    void setNavigationFinished(std::function<void()> handler) override;
    void setWebProcessEnded(std::function<void(WebProcessEnd)> handler) override;
    void setMessageHandler(std::function<void(ScriptMessage, ReplyFunction)> handler) override;
    void setNavigationHandlers(NavigationHandlers handlers) override;
    void setDialogHandlers(DialogHandlers handlers) override;
    void setDownloadHandler(std::function<void(std::string, DownloadDestination)> handler) override;
    void setDownloadEndedHandler(std::function<void(const DownloadEnd&)> handler) override;

    // The state the signal handlers and completions see; completions hold it weakly.
    struct State;

private:
    // State can stay incomplete here because shared_ptr fixes its deleter where the object is
    // created.
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::platform::gtk
