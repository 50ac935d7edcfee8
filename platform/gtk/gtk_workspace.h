#pragma once
// The workspace on Linux: the desktop's file chooser portal for the panels, GTK's own
// dialog where no portal serves, org.freedesktop.FileManager1 for revealing, GIO's
// default applications for addresses.

#include <optional>
#include <string>

#include "platform/workspace.h"

namespace tarnwick::platform::gtk {

// The values programs started for the user (the browser, the file manager) get instead of
// this process's own: Tarnwick changes a few for itself that belong to the user.
void setChildVariable(const std::string& name, std::optional<std::string> value);
// Opens `uri` with the user's default application, started with those values.
void launchDefaultForUri(const char* uri);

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
