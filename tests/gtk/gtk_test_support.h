#pragma once
// What the backend tests share: running GLib's main loop until something has happened,
// and a shown window around a web view.

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "main_loop_wait.h"
#include "platform/gtk/gtk_web_view.h"
#include "platform/gtk/gtk_window.h"

namespace tarnwick::test {

// Loads HTML with no base address and waits for the load to finish.
bool loadHtmlAndWait(platform::gtk::WebViewGtk& view, const std::string& html);

// Runs `body` as an async function in the page and waits for its text.
std::string callAndWait(platform::gtk::WebViewGtk& view, const std::string& body);

// A web view in a plain window on screen, as the backend would show it.
struct ShownView {
    explicit ShownView(const platform::WebViewOptions& options = {});
    ~ShownView();
    std::unique_ptr<platform::gtk::WebViewGtk> view;
    std::unique_ptr<platform::gtk::WindowGtk> window;
};

// Program to run for the tests that need a process of their own; set by main.
const std::string& testProgram();

}  // namespace tarnwick::test
