#pragma once
// A workspace that shows nothing: it keeps every open panel until the test answers it, and
// records what was revealed and which addresses were handed to a default application.
//
//   tarnwick::test::FakeWorkspace workspace;   // installs itself as platform::workspace()
//   loop.runUntil([&] { return workspace.panelsOpen() == 1; });
//   workspace.panels[0].options.chooseDirectories;
//   workspace.answer({"/home/x/Projects"});    // or workspace.cancel()

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace.h"

namespace tarnwick::test {

class FakeWorkspace : public platform::Workspace {
public:
    FakeWorkspace();
    ~FakeWorkspace() override;
    FakeWorkspace(const FakeWorkspace&) = delete;
    FakeWorkspace& operator=(const FakeWorkspace&) = delete;

    void runOpenPanel(const platform::OpenPanel& panel,
                      std::function<void(std::optional<std::vector<std::string>>)> done) override;
    void runSavePanel(const std::string& suggestedName, std::function<void(std::optional<std::string>)> done) override {
        platform::OpenPanel panel;
        panel.message = "save " + suggestedName;
        runOpenPanel(panel, [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
            done(paths && !paths->empty() ? std::optional<std::string>(paths->front()) : std::nullopt);
        });
    }
    // Alerts and confirms are panels too, whose message starts "alert " or "confirm "; an
    // answer with any path is "OK".
    void runAlert(const std::string& message, std::function<void()> done) override {
        platform::OpenPanel panel;
        panel.message = "alert " + message;
        runOpenPanel(panel, [done = std::move(done)](auto) { done(); });
    }
    void runConfirm(const std::string& message, std::function<void(bool)> done) override {
        platform::OpenPanel panel;
        panel.message = "confirm " + message;
        runOpenPanel(panel, [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
            done(paths.has_value());
        });
    }
    void revealPath(const std::string& path) override { revealed.push_back(path); }
    void openUrl(const std::string& url) override { opened.push_back(url); }
    void openPath(const std::string& path) override { openedPaths.push_back(path); }
    std::vector<std::string> openedPaths;

    struct Panel {
        platform::OpenPanel options;
        std::function<void(std::optional<std::vector<std::string>>)> done;  // empty once answered
    };
    // Every panel shown, in order (a save panel's message is "save " and the suggested name); answered ones stay, with `done` cleared.
    std::vector<Panel> panels;
    std::size_t panelsOpen() const;

    // Answers the oldest open panel, as the user's OK with these paths or Cancel would.
    void answer(std::vector<std::string> paths);
    void cancel();
    // Answers every panel at once when it is shown.
    std::function<std::optional<std::vector<std::string>>(const platform::OpenPanel&)> autoAnswer;

    std::vector<std::string> revealed;
    std::vector<std::string> opened;

private:
    void settle(std::optional<std::vector<std::string>> result);
    platform::Workspace* previous_;
};

}  // namespace tarnwick::test
