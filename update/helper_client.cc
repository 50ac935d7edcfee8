/*
 * Runs the updater's helper as a child process and turns its output into JSON reports. Background
 * work launches the process, reads its pipe and posts each report to the loop, then posts `ended`
 * after the last one; a failed start gives one error report and then `ended`. The caller's
 * HelperRun shares the process with that work under a mutex.
 */
#include "update/helper_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "launcher/environment.h"
#include "platform/loop.h"
#include "platform/process.h"

namespace tarnwick::update {

using Json = nlohmann::json;

std::string helperPath(const Settings& s) { return s.bundlePath + "/Contents/MacOS/tarnwick-update"; }

// May come before the process exists. The flag then stays set, and runHelper looks at it under the
// same lock in which it stores the process, so the request cannot fall between the two.
void HelperRun::terminate() {
    std::lock_guard lock(mutex_);
    terminateAsked_ = true;
    if (process_) process_->terminate();
}

std::shared_ptr<HelperRun> runHelper(const std::string& executable, std::vector<std::string> arguments,
                                     std::function<void(const Json&)> line, std::function<void()> ended) {
    auto run = std::make_shared<HelperRun>();
    platform::ProcessOptions options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.environment = record().env;
    platform::loop().runInBackground([run, options = std::move(options), line = std::move(line),
                                      ended = std::move(ended)]() mutable {
        auto report = [&line](Json parsed) { platform::loop().post([line, parsed = std::move(parsed)] { line(parsed); }); };
        int fds[2];
        if (!platform::openPipe(fds)) {
            report(Json{{"error", "the updater's helper cannot be started"}});
            platform::loop().post(ended);
            return;
        }
        options.outputFd = fds[1];
        std::string error;
        auto process = platform::processes().launch(options, [](const platform::ProcessPtr&, int) {}, &error);
        ::close(fds[1]);
        if (!process) {
            ::close(fds[0]);
            report(Json{{"error", "the updater's helper cannot be started: " + error}});
            platform::loop().post(ended);
            return;
        }
        {
            std::lock_guard lock(run->mutex_);
            run->process_ = process;
            if (run->terminateAsked_) process->terminate();
        }
        std::string pending;
        char buffer[4096];
        while (true) {
            // End of file needs every write end closed, which is why this side closes its own copy
            // right after the launch.
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                // Parses without exceptions: bad text gives a discarded value, which is not an
                // object.
                Json parsed = Json::parse(pending.substr(0, nl), nullptr, false);
                pending.erase(0, nl + 1);
                // Anything else on the pipe (a library's warning on stderr) is not a report.
                if (parsed.is_object()) report(std::move(parsed));
            }
        }
        ::close(fds[0]);
        platform::loop().post(ended);
    });
    return run;
}

}  // namespace tarnwick::update
