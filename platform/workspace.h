#pragma once
// The desktop around the window: the panels that ask the user for files and folders, the
// file manager, and the user's default applications. On Linux: GTK's native file chooser
// (a portal where the desktop has one), the FileManager1 D-Bus interface and GIO.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

struct OpenPanel {
    // On Linux the file chooser has no message field, so the message goes in the title.
    std::string message;
    bool chooseDirectories = false;  // folders instead of files
    bool createDirectories = false;  // the panel offers to make a new folder
    bool multiple = false;
};

class Workspace {
public:
    virtual ~Workspace() = default;

    // Shows an open panel without running a nested loop. `done` is called once, on the
    // main thread, with the chosen paths, or nothing when the user cancelled. A chosen
    // path that is not valid UTF-8 is handed back as a cancel: the core cannot pass it on.
    virtual void runOpenPanel(const OpenPanel& panel,
                              std::function<void(std::optional<std::vector<std::string>>)> done) = 0;

    // Shows a save panel with `suggestedName` in its name field, asking before it lets an
    // existing file be chosen. `done` as for the open panel, with one path.
    virtual void runSavePanel(const std::string& suggestedName, std::function<void(std::optional<std::string>)> done) = 0;

    // A message with one button; `done` once it is dismissed.
    virtual void runAlert(const std::string& message, std::function<void()> done) = 0;
    // A message with "OK" and "Cancel"; true only for "OK".
    virtual void runConfirm(const std::string& message, std::function<void(bool)> done) = 0;

    // Shows `path` selected in the file manager. Where no file manager takes the request,
    // the parent folder is opened when it is an existing folder; a file is never opened.
    virtual void revealPath(const std::string& path) = 0;

    // Hands `url` to the user's default application for its scheme. Failures are silent.
    virtual void openUrl(const std::string& url) = 0;
    // Opens the file at `path` with the user's default application for its type, as a
    // double click in the file manager would. Failures are silent.
    virtual void openPath(const std::string& path) {}
};

Workspace& workspace();
Workspace* installWorkspace(Workspace* w);  // hands back the one installed before

}  // namespace tarnwick::platform
