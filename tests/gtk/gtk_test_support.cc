#include "gtk_test_support.h"

#include <optional>

namespace tarnwick::test {

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds safetyNet) {
    bool expired = false;
    guint guard = g_timeout_add(
        static_cast<guint>(safetyNet.count()),
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(guard);
    return done();
}

void drainEvents() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

bool loadHtmlAndWait(platform::gtk::WebViewGtk& view, const std::string& html) {
    bool finished = false;
    view.setNavigationFinished([&] { finished = true; });
    view.loadHtml(html);
    bool ok = spinUntil([&] { return finished; });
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
    window.reset();
    view.reset();
    drainEvents();
}

}  // namespace tarnwick::test
