/*
 * Runs software updates through a helper process and turns its JSON report lines into dialogs. The
 * first page load starts a timer chain that runs quiet checks about a day apart, and the user can
 * ask for a check in between. A newer version leads to an offer, the offer to a download, and a
 * finished download to a second helper that takes over once this process quits. One busy flag,
 * shared by checks and downloads, keeps those helper runs from overlapping. The controller is held
 * by a shared pointer, and its callbacks hold it weakly, so a late one finds nothing and does
 * nothing.
 */
#include "desktop/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "launcher/environment.h"
#include "platform/host.h"
#include "platform/loop.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "platform/update_ui.h"
#include "update/helper_client.h"
#include "update/state.h"

namespace tarnwick {

namespace {

using Json = nlohmann::json;

// A text field of a report line, or `fallback` when the line is not an object or lacks it.
std::string field(const Json& line, const char* name, std::string fallback) {
    if (!line.is_object()) return fallback;
    const auto it = line.find(name);
    // A value of another type also gives the fallback, because get<std::string>() would throw on
    // it.
    return it != line.end() && it->is_string() ? it->get<std::string>() : fallback;
}
using update::helperPath;
using update::runHelper;

constexpr std::chrono::minutes firstCheckDelay{1};
// Compared with the saved time of the last check and also used as the timer's delay, so a restart
// does not begin a new day.
constexpr std::chrono::hours checkInterval{24};


// Decimal megabytes with one digit after the point: 12345678 bytes become "12.3 MB". Even the
// largest 64-bit count needs only 19 characters, so the buffer holds it.
std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// Must be owned by a shared_ptr, or weak_from_this() is empty and no callback would get through.
// For the same reason nothing may be scheduled from the constructor. A null dialogs_ is allowed:
// checks still run and failures of background ones still go to the log, but nothing is shown.
class HelperUpdater final : public Updater, public std::enable_shared_from_this<HelperUpdater> {
public:
    HelperUpdater() : settings_(update::settingsFromRecord()), dialogs_(platform::ui().updateDialogs()) {}

    void checkForUpdates() override { check(Trigger::User); }

    void serverPageShown() override {
        // Called for every page load, but only the first may go on: each further pass would start
        // another chain of timers beside the one running.
        if (pageSeen_) return;
        pageSeen_ = true;
        // An update that was undone says why, once, in the copy it fell back to.
        if (const auto reason = update::readStateFile(update::failureFile(settings_))) {
            ::unlink(update::failureFile(settings_).c_str());
            if (dialogs_) dialogs_->showMessage("The update was undone", *reason);
        }
        scheduleAutomatic(firstCheckDelay);
    }

    // A weak handle for callbacks, which must not keep the updater alive.
    std::weak_ptr<HelperUpdater> weak() { return weak_from_this(); }

private:
    enum class Trigger { User, Automatic };

    void scheduleAutomatic(std::chrono::milliseconds delay) {
        auto self = weak();
        platform::loop().schedule(delay, [self] {
            if (auto u = self.lock()) u->automaticCheck();
        });
    }

    // At most once a day, counted from the last check of any kind, across runs.
    void automaticCheck() {
        using namespace std::chrono;
        // An absent file means a check is due at once. Text that is not a number reads as 0, which
        // puts the next check in 1970 and so is due as well.
        const auto last = update::readStateFile(update::lastCheckFile(settings_));
        const auto now = duration_cast<seconds>(platform::loop().wallNow().time_since_epoch());
        if (last) {
            const seconds lastTime{std::atoll(last->c_str())};
            const auto next = lastTime + duration_cast<seconds>(checkInterval);
            // With a last check at 1000000 the next is due at 1086400; at 1050000 the timer is set
            // for the remaining 36400 seconds. If the clock was set back and now lies before the
            // last check, the second condition fails and a check runs, where waiting could take
            // far longer than a day.
            if (now < next && now >= lastTime) {
                scheduleAutomatic(duration_cast<milliseconds>(next - now));
                return;
            }
        }
        check(Trigger::Automatic);
        // Keeps the chain going even when check() returned early for a running helper. If the user
        // checks in the meantime, the timer finds the newer time in the file and waits for the
        // rest of that day.
        scheduleAutomatic(checkInterval);
    }

    void check(Trigger trigger) {
        // One helper at a time. A user who asks while a background check runs gets that
        // check's answer; one who asks during a download is told so.
        if (installing_) {
            if (trigger == Trigger::User && dialogs_) {
                dialogs_->showMessage("Tarnwick is being updated", "The new version is being downloaded.");
            }
            return;
        }
        if (busy_) {
            if (trigger == Trigger::User) userWaiting_ = true;
            return;
        }
        busy_ = true;
        // Assigned rather than only set, so a background check starts without an answer owed to
        // the user.
        userWaiting_ = trigger == Trigger::User;
        {
            using namespace std::chrono;
            const auto now = duration_cast<seconds>(platform::loop().wallNow().time_since_epoch());
            // Written before the helper has answered, so a check that fails also counts as the
            // day's check.
            update::writeStateFile(update::lastCheckFile(settings_), std::to_string(now.count()));
        }
        // Shared by both callbacks because it must outlive this call. Each report line replaces
        // the one before, so the last one is judged; with no line at all it stays null and
        // checked() falls back to its "no answer" text.
        auto answer = std::make_shared<Json>();
        auto self = weak();
        runHelper(
            helperPath(settings_), {"check", "--report"}, [answer](const Json& line) { *answer = line; },
            [self, answer, trigger] {
                if (auto u = self.lock()) u->checked(*answer, trigger);
            });
    }

    // Goes by userWaiting_ and not by the trigger passed in, because a user may have joined a
    // check that began in the background.
    void checked(const Json& answer, Trigger) {
        busy_ = false;
        const bool user = std::exchange(userWaiting_, false);
        if (const std::string version = field(answer, "newer", ""); !version.empty()) {
            // A skipped version stays quiet in background checks only; a user who asks is offered
            // it again. With 2.1 skipped, 2.2 is still offered, since only the exact text matches,
            // and a missing file matches no version.
            if (!user && update::readStateFile(update::skippedFile(settings_)) == version) return;
            // The answer is known to be an object here, since field() has found a version in it.
            const auto managed = answer.find("managed");
            offer(version, field(answer, "notes", ""), managed != answer.end() && *managed == true);
            return;
        }
        if (answer.is_object() && answer.contains("upToDate")) {
            if (user && dialogs_) {
                dialogs_->showMessage("Tarnwick is up to date",
                                      "Tarnwick " + settings_.runningVersion + " is the newest version.");
            }
            return;
        }
        const std::string reason = field(answer, "error", "the updater's helper gave no answer");
        if (user) {
            if (dialogs_) dialogs_->showMessage("Tarnwick cannot check for updates", reason + ".");
        } else {
            platform::host().systemLog("Tarnwick: update check failed: " + reason);
        }
    }

    // A managed copy gets the same dialog with installing turned off and its own message.
    // Returning without dialogs here is what lets install(), showProgress() and prepared() use
    // dialogs_ unchecked: install() is reached only from this offer's callback.
    void offer(const std::string& version, const std::string& notes, bool managed) {
        if (!dialogs_) return;
        platform::UpdateOffer o;
        o.title = "Tarnwick " + version + " is available";
        o.message = managed ? std::string(update::managedCopyText)
                            : "You have " + settings_.runningVersion + ". Install it now? Tarnwick will quit and reopen.";
        o.notes = notes;
        o.canInstall = !managed;
        auto self = weak();
        dialogs_->showOffer(o, [self, version](platform::OfferChoice choice) {
            auto u = self.lock();
            if (!u) return;
            if (choice == platform::OfferChoice::Skip) update::writeStateFile(update::skippedFile(u->settings_), version);
            if (choice == platform::OfferChoice::Install) u->install(version);
        });
    }

    void install(const std::string& version) {
        // The offer is answered later, when another check may be running, so the rule of one
        // helper at a time is tested again.
        if (busy_) return;
        busy_ = true;
        cancelled_ = false;
        auto self = weak();
        dialogs_->showProgress("Downloading Tarnwick " + version, [self] {
            auto u = self.lock();
            // A cancel counts only while the helper runs. It leaves the clean-up to prepared(),
            // which runs when the helper has ended and uses cancelled_ to stay silent.
            if (!u || !u->installing_) return;
            u->cancelled_ = true;
            u->installing_->terminate();
        });
        dialogs_->setProgress(0, "");
        auto answer = std::make_shared<Json>();
        installing_ = runHelper(
            helperPath(settings_), {"prepare"},
            [self, answer](const Json& line) {
                auto u = self.lock();
                if (!u) return;
                // A missing, negative or fractional number becomes 0, and showProgress() ignores a
                // total of 0.
                const auto number = [&line](const char* name) {
                    const auto it = line.find(name);
                    return it != line.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : std::uint64_t{0};
                };
                if (line.contains("progress")) {
                    u->showProgress(number("progress"), number("total"));
                } else {
                    *answer = line;
                }
            },
            [self, answer] {
                if (auto u = self.lock()) u->prepared(*answer);
            });
    }

    // With 12500000 of 50000000 bytes the bar gets 0.25 and the text "12.5 MB of 50.0 MB". Once
    // all bytes are in there is no fraction left to show, so -1 goes with a text about the next
    // step.
    void showProgress(std::uint64_t received, std::uint64_t total) {
        if (total == 0) return;
        if (received >= total) {
            dialogs_->setProgress(-1, "Checking and unpacking…");
            return;
        }
        dialogs_->setProgress(static_cast<double>(received) / static_cast<double>(total),
                              megabytes(received) + " of " + megabytes(total));
    }

    // Clears busy_ and installing_ before looking at the answer, so that after a failure or a
    // cancel a new check can start.
    void prepared(const Json& answer) {
        busy_ = false;
        installing_.reset();
        dialogs_->closeProgress();
        if (const std::string work = field(answer, "prepared", ""); !work.empty()) {
            // The helper outlives this process: it waits for it to quit, swaps the bundles
            // and starts the new one.
            platform::ProcessOptions options;
            options.executable = helperPath(settings_);
            options.arguments = {"finish", work, "--pid", std::to_string(::getpid())};
            options.environment = record().env;
            std::string error;
            // Quitting is requested only after the launch has succeeded; on failure the program
            // stays open and says why. The exit callback is empty because this process is meant to
            // be gone before the helper finishes.
            if (!platform::processes().launch(options, [](const platform::ProcessPtr&, int) {}, &error)) {
                dialogs_->showMessage("The update failed", "The updater's helper cannot be started: " + error + ".");
                return;
            }
            platform::ui().requestTerminate();
            return;
        }
        if (cancelled_) return;
        // An answer without an "error" text, or none at all, still gives the user a reason through
        // the fallback.
        dialogs_->showMessage("The update failed", field(answer, "error", "the updater's helper gave no answer") + ".");
    }

    const update::Settings settings_;
    const std::unique_ptr<platform::UpdateDialogs> dialogs_;
    bool pageSeen_ = false;
    // True from the start of a check or download until checked() or prepared() runs.
    bool busy_ = false;
    bool userWaiting_ = false;  // the check under way owes the user an answer
    bool cancelled_ = false;
    // Set only while a download runs, which is how check() and the cancel button tell it from a
    // check.
    std::shared_ptr<update::HelperRun> installing_;
};

// The App owns its updater through unique_ptr; the controller inside is shared so that
// callbacks can hold it weakly.
class UpdaterHandle final : public Updater {
public:
    UpdaterHandle() : inner_(std::make_shared<HelperUpdater>()) {}
    void checkForUpdates() override { inner_->checkForUpdates(); }
    void serverPageShown() override { inner_->serverPageShown(); }

private:
    std::shared_ptr<HelperUpdater> inner_;
};

}  // namespace

std::unique_ptr<Updater> makeUpdater() { return std::make_unique<UpdaterHandle>(); }

void noteServerPageShown() {
    // Lasts for the whole process, so later calls return before touching the settings or the mark.
    static bool noted = false;
    if (noted) return;
    noted = true;
    update::markPageShown(update::settingsFromRecord());
}

}  // namespace tarnwick
