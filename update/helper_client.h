#pragma once
// How the desktop talks to the bundle's helper: it starts tarnwick-update with report
// arguments and reads the JSON lines it prints, off the main thread.

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"
#include "update/state.h"

namespace tarnwick::update {

std::string helperPath(const Settings& s);

// A helper run under way. Starting it (which waits for the exec) and reading its output
// both happen on a worker, so the main loop never waits for either.
class HelperRun {
public:
    // Asks the helper to stop (SIGTERM), now or as soon as it has started. Any thread.
    void terminate();

private:
    friend std::shared_ptr<HelperRun> runHelper(const std::string&, std::vector<std::string>,
                                                std::function<void(const nlohmann::json&)>, std::function<void()>);
    std::mutex mutex_;
    platform::ProcessPtr process_;
    bool terminateAsked_ = false;
};

// Runs the helper at `executable` with `arguments` and hands each line of its output that
// is a JSON object to `line` on the main thread, then calls `ended` there once the output
// has closed. A helper that cannot be started reports {"error": ...} the same way.
std::shared_ptr<HelperRun> runHelper(const std::string& executable, std::vector<std::string> arguments,
                                     std::function<void(const nlohmann::json&)> line, std::function<void()> ended);

}  // namespace tarnwick::update
