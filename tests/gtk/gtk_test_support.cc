/*
 * Drives a web view from a test: each helper starts an asynchronous step, then runs the main loop
 * until a callback sets a local variable. A wait that runs out shows as false or as "(no answer)".
 */
#include "gtk_test_support.h"

#include <optional>

namespace tarnwick::test {

bool loadHtmlAndWait(platform::gtk::WebViewGtk& view, const std::string& html) {
    bool finished = false;
    view.setNavigationFinished([&] { finished = true; });
    view.loadHtml(html);
    bool ok = spinUntil([&] { return finished; });
    // The callback refers to the local `finished`, so it is removed before that goes out of scope.
    view.setNavigationFinished(nullptr);
    return ok;
}

std::string callAndWait(platform::gtk::WebViewGtk& view, const std::string& body) {
    std::optional<std::string> text;
    view.callAsyncFunction(body, [&](std::string t) { text = std::move(t); });
    if (!spinUntil([&] { return text.has_value(); })) return "(no answer)";
    return *text;
}

ShownView::ShownView(const platform::WebViewOptions& options)
    : view(std::make_unique<platform::gtk::WebViewGtk>(options)) {
    platform::WindowOptions windowOptions;
    windowOptions.title = "Test";
    windowOptions.content = {640, 480};
    window = std::make_unique<platform::gtk::WindowGtk>(windowOptions, *view, nullptr, nullptr);
    window->present();
    spinUntil([&] { return gtk_widget_get_mapped(view->widget()); });
}

ShownView::~ShownView() {
    // The window was built on a reference to the view, so it goes first.
    window.reset();
    view.reset();
    drainEvents();
}

}  // namespace tarnwick::test
