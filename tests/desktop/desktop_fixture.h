#pragma once
// The App on the fake platform: a loop on a virtual clock, scripted HTTP, processes that
// start nothing, a UI that records, a host that keeps system-log lines, and a temporary
// folder for the data directory, the logs and the bundle's resources.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "launcher/environment.h"
#include "platform/host.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_loop.h"
#include "tests/support/fake_processes.h"
#include "tests/support/fake_ui.h"
#include "tests/support/fake_workspace.h"
#include "tests/support/scripted_http.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {

class RecordingHost : public PortHost {
public:
    std::optional<std::string> executablePath() const override { return "/opt/Tarnwick.app/Contents/MacOS/Tarnwick"; }
    std::optional<std::string> resourcesPath() const override { return std::nullopt; }
    platform::BundleInfo bundleInfo() const override { return {}; }
    std::string userHome(const EnvironmentMap&) const override { return "/home/test"; }
    std::string defaultDataDir(const EnvironmentMap&, const std::string&) const override { return {}; }
    std::string defaultLogDir(const EnvironmentMap&, const std::string&) const override { return {}; }
    std::optional<std::string> hardwareId() const override { return "TEST-HARDWARE-ID"; }
    std::string hostName() const override { return "test-host"; }
    void systemLog(std::string_view line) const override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> lines_;
};

// What /proc shows holding the fake host's default listener of the user's own.
inline const std::vector<platform::SocketHolder> defaultHolders{{4242, "ruby"}};

class DesktopTest : public ::testing::Test {
public:
    static constexpr std::int64_t port = 4747;
    static constexpr const char* version = "1.4.2";
    static constexpr const char* token = "c0ffee00c0ffee00c0ffee00c0ffee00";

protected:
    DesktopTest();
    ~DesktopTest() override;

    // The record the App reads; `env` is the process environment it pretends to have.
    void useRecord(EnvironmentMap env = {}, bool hasUpdateKey = false);

    // Makes the App and runs its launch sequence.
    void launch();

    // A server of this installation on the port: healthy once `up`, with the instance proof
    // of `serverToken` and `serverVersion`. Requests to other paths are refused.
    void serveOurs();
    // Something else answering the health path with 200.
    void serveForeign();
    // Writes the token file as the server does.
    void writeToken(const std::string& text);

    // Runs the loop until the web view has been asked for `count` addresses.
    void runUntilUrls(std::size_t count);
    // Runs the loop until the web view has shown `count` status pages.
    void runUntilPages(std::size_t count);
    // Runs the loop until no server operation is under way or waiting any more.
    void runUntilSettled();

    std::string home() const { return dir / "home"; }
    std::string logDir() const { return dir / "logs"; }
    std::vector<std::string> crashFiles() const;
    bool anyRequestCarries(const std::string& text) const;

    TempDir dir;
    FakeLoop loop;
    ScriptedHttp http;
    FakeProcesses procs;
    FakeUi ui;
    FakeWorkspace workspace;
    RecordingHost host;

    bool up = false;
    std::string serverToken = token;
    std::optional<std::string> serverVersion = std::string(version);  // nothing: not reported
    // How long the n-th health request takes to be answered; the last entry holds for
    // every later one.
    std::vector<std::chrono::milliseconds> healthLatencies{std::chrono::milliseconds(0)};
    int healthRequests = 0;

    std::shared_ptr<App> app;
};

}  // namespace tarnwick::test
