#pragma once
// The application object on GTK 3: a GtkApplication that keeps one instance per session,
// the main menu, the window and the web view, and the orderly way out.

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_drawing.h"
#include "platform/gtk/gtk_menu.h"
#include "platform/gtk/gtk_object.h"
#include "platform/gtk/gtk_tray.h"
#include "platform/gtk/gtk_window.h"
#include "platform/ui.h"

namespace tarnwick::platform::gtk {

// Adds the bundle's icon folder `dir` (Contents/Icons, a hicolor tree beside the files
// themselves) to the icon theme's search path and names the application icon for every
// window, so they have it without the package installing it.
void useBundleIcons(const std::string& dir);

class UiGtk final : public Ui {
public:
    UiGtk() = default;
    ~UiGtk() override;
    UiGtk(const UiGtk&) = delete;
    UiGtk& operator=(const UiGtk&) = delete;

    int run(AppDelegate& delegate, const std::string& applicationId) override;
    void requestTerminate() override;
    void replyToTerminate(bool proceed) override;
    void quitOnSigterm() override;
    void setMainMenu(const std::vector<Menu>& menus) override;
    std::string shortcutText(char key, bool command, bool option) const override;
    std::string menuPlace(MenuRole role) const override;
    void showNotice(const std::string& title, const std::string& body) override;
    RendererProbe probeRenderer() override;
    std::function<SandboxProbe()> sandboxProbe() override;
    void setUpWebEngine(const WebEngineSetup& setup) override;
    std::vector<std::string> webEngineFolders() override;
    void allowLoopbackRequests(bool allowed, std::function<void()> done) override;
    void notePageProcesses() override;
    void freezePageProcesses() override;
    void thawPageProcesses() override;
    void endFrozenProcesses() override;
    void setChildVariable(const std::string& name, std::optional<std::string> value) override;
    std::unique_ptr<WebView> createWebView(const WebViewOptions& options) override;
    std::unique_ptr<Window> createWindow(const WindowOptions& options, WebView& content) override;
    std::unique_ptr<LoginService> loginService(const std::string& name) override;
    std::unique_ptr<UpdateDialogs> updateDialogs() override;
    Tray* tray() override;

    // Carries out a menu item's standard action on the main window.
    void perform(StandardAction action);

    // The application object once run() has registered it; null before.
    GtkApplication* application() const { return app_.get(); }
    // The window the menu belongs to: the first one created that still exists.
    WindowGtk* mainWindow() const { return windows_.empty() ? nullptr : windows_.front(); }
    // Whether the process is the primary instance (false in a second launch, which only
    // hands over to the first).
    bool primary() const { return primary_; }

    // What the About panel's "Copy Details" button answers with.
    static constexpr int kCopyDetailsResponse = 1;
    GtkWidget* aboutDialog() const { return aboutDialog_; }
    // The keyboard shortcuts window, once Help › Keyboard Shortcuts has shown it.
    GtkWidget* shortcutsWindow() const { return shortcutsWindow_; }
    // The menus as the bar shows them.
    const std::vector<Menu>& shownMenus() const { return linuxMenus_; }

    // The icon every window of the program shows, found in the bundle's own icon folder.
    static constexpr const char* kApplicationIcon = "org.tarnwick.Tarnwick";

    struct Signals;

private:
    enum class Terminating { No, Asking, Waiting, Done };

    void attachMenu();
    void finishTerminate();
    void holdSessionEnd();
    void releaseSessionEnd();
    void showAbout();
    void copyDetails(GtkWidget* button);
    void windowGone(WindowGtk* window);

    AppDelegate* delegate_ = nullptr;
    ProcessorDrawing processorDrawing_;
    // WebKit aborts when the sandbox is switched after its first process has started.
    bool webViewMade_ = false;
    GObjectPtr<GtkApplication> app_;
    bool launched_ = false;
    bool primary_ = false;

    Terminating terminating_ = Terminating::No;
    std::optional<bool> replyWhileAsking_;
    guint sessionInhibit_ = 0;
    guint sigtermSource_ = 0;

    std::vector<Menu> menus_;
    bool menuSet_ = false;
    std::vector<WindowGtk*> windows_;
    WindowGtk* menuWindow_ = nullptr;
    MenuBarWidgets menuBar_;
    // The About item's texts and details command, as the menu gave them.
    MenuItem about_;
    GtkWidget* aboutDialog_ = nullptr;
    GtkWidget* shortcutsWindow_ = nullptr;
    std::vector<Menu> linuxMenus_;
    void showShortcuts();
    std::unique_ptr<TrayGtk> tray_;
    // Menu closures and windows reach the Ui through this, so none of them outlives it.
    std::shared_ptr<UiGtk*> alive_ = std::make_shared<UiGtk*>(this);
};

}  // namespace tarnwick::platform::gtk
