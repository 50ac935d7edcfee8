#pragma once
// The workspace on Linux: the desktop's file chooser portal for the panels, GTK's own
// dialog where no portal serves, org.freedesktop.FileManager1 for revealing, GIO's
// default applications for addresses.

#include "platform/workspace.h"

namespace tarnwick::platform::gtk {

class WorkspaceGtk final : public Workspace {
public:
    void runOpenPanel(const OpenPanel& panel,
                      std::function<void(std::optional<std::vector<std::string>>)> done) override;
    void runSavePanel(const std::string& suggestedName, std::function<void(std::optional<std::string>)> done) override;
    void runAlert(const std::string& message, std::function<void()> done) override;
    void runConfirm(const std::string& message, std::function<void(bool)> done) override;
    void revealPath(const std::string& path) override;
    void openUrl(const std::string& url) override;
    void openPath(const std::string& path) override;
};

// What the panel hands back as the core's answer: every name must be valid UTF-8, or the
// whole choice counts as cancelled.
std::optional<std::vector<std::string>> choiceFromNames(const std::vector<std::string>& names);

}  // namespace tarnwick::platform::gtk
