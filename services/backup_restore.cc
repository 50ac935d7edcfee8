// Backup restore: the user picks a backup, the server that serves the port is stopped, the
// packaged tool restores the file, and the server comes back with the page reloaded.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app.h"
#include "launcher/environment.h"
#include "launcher/machine_id.h"
#include "platform/process.h"
#include "server/contract.h"
#include "server/probes.h"
#include "server/server_child.h"
#include "server/start_sequence.h"
#include "server/utf8.h"
#include "services/backup_restore.h"

namespace tarnwick {

namespace {

bool isTrimmed(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// What the tool's exit leaves for the main thread: its status once known, or the task
// waiting for it.
struct ToolExit {
    std::optional<int> status;
    std::function<void(int)> waiter;

    void ended(int s) {
        status = s;
        if (auto w = std::exchange(waiter, nullptr)) w(s);
    }
};

std::string readToEnd(int fd) {
    std::string out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

std::string trimmedToolOutput(std::string_view output) {
    if (!isValidUtf8(output)) return {};
    while (!output.empty() && isTrimmed(static_cast<unsigned char>(output.front()))) output.remove_prefix(1);
    while (!output.empty() && isTrimmed(static_cast<unsigned char>(output.back()))) output.remove_suffix(1);
    return std::string(output);
}

nlohmann::json restoreReply(std::optional<std::string> error) {
    if (!error) return {{"ok", true}};
    return {{"ok", false}, {"error", *error}};
}

Task<void> App::restore(Answer answer) {
    auto self = shared_from_this();
    using Done = std::function<void(std::optional<std::string>)>;

    // The panel comes before the turn: the user chooses while an operation asked earlier
    // may still be running, and nothing has been stopped if they cancel.
    platform::OpenPanel panel;
    panel.message = std::string(restorePanelMessage);
    const auto chosen = co_await openPanel(panel);
    if (!chosen || chosen->empty()) {
        answer(restoreReply(std::string(restoreCancelled)));
        co_return;
    }
    const std::string path = chosen->front();

    auto turn = co_await operations.enter();
    if (!turn) {
        // Quit came first: nothing was stopped, nothing restored.
        answer(restoreReply(std::string(restoreCancelled)));
        co_return;
    }
    co_await suspendHandoverForStop();

    const bool wasEnabled = service->status() == platform::ServiceStatus::Enabled;
    if (wasEnabled) {
        markServicePending();
        // Errors are not the page's business here: what counts is whether the port went quiet.
        std::function<void(Done)> unregisterCall = [this](Done done) { service->unregisterService(std::move(done)); };
        (void)co_await fromCallback<std::optional<std::string>>(std::move(unregisterCall));
    } else {
        co_await child->stopChild();
    }
    // A quit meanwhile restores nothing; it only waits for the service to come back.
    std::function<bool()> quitting = [this] { return quitting_; };
    const bool stopped = co_await waitUntil(false, serviceStopSeconds, std::move(quitting));

    nlohmann::json reply;
    if (operations.closed()) {
        // Quitting meanwhile: the tool is not started any more.
        reply = restoreReply(std::string(restoreCancelled));
    } else if (!stopped) {
        // Replacing the data under a server that still answers could lose what it writes
        // meanwhile, or leave it serving a board that no longer exists on disk.
        reply = restoreReply(std::string(restoreServerStillRunning));
    } else {
        int pipeFds[2];
        platform::ProcessPtr tool;
        auto exit = std::make_shared<ToolExit>();
        if (platform::openPipe(pipeFds)) {
            platform::ProcessOptions options;
            options.executable = record().cli;
            options.arguments = {"restore", path};
            options.environment = record().env;
            options.environment.insert_or_assign(std::string(contract::homeVariable), record().home);
            options.environment.insert_or_assign(std::string(contract::machineIdVariable), machineId());
            options.outputFd = pipeFds[1];
            std::weak_ptr<ToolExit> weakExit = exit;
            std::string error;
            tool = platform::processes().launch(
                options,
                [weakExit](const platform::ProcessPtr&, int status) {
                    platform::loop().post([weakExit, status] {
                        if (auto e = weakExit.lock()) e->ended(status);
                    });
                },
                &error);
            ::close(pipeFds[1]);
            if (!tool) ::close(pipeFds[0]);
        }
        // A quit from now on waits for the tool to end.
        restoreTool_ = tool;
        if (!tool) {
            reply = restoreReply(std::string(restoreCouldNotRun));
        } else {
            const int readEnd = pipeFds[0];
            const std::string output = co_await offMainThread([readEnd] { return readToEnd(readEnd); });
            std::function<void(std::function<void(int)>)> waitExit = [exit](std::function<void(int)> done) {
                if (exit->status) {
                    done(*exit->status);
                } else {
                    exit->waiter = std::move(done);
                }
            };
            const int status = co_await fromCallback<int>(std::move(waitExit));
            restoreTool_ = nullptr;
            operationSafeAgain();
            reply = status == 0 ? restoreReply(std::nullopt) : restoreReply(trimmedToolOutput(output));
        }
    }

    // After every attempt past the panel: the server comes back and the page is reloaded.
    if (wasEnabled) {
        const auto failed = co_await registerAgain();
        // Quitting, the service is back and that is all: the program ends now.
        if (!quitting_ && service->status() == platform::ServiceStatus::Enabled) {
            (void)co_await serviceCameUp(failed.has_value());
        }
    }
    const bool answering = co_await alive();
    if (!answering) (void)co_await child->startChild();
    // The page is loaded again whatever the token, so it shows the restored board.
    std::function<void()> answerNow = [&answer, &reply] { answer(reply); };
    co_await followServer(Reload::Always, std::move(answerNow));
}

}  // namespace tarnwick
