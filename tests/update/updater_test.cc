// The desktop's update controller on the fake platform: what it asks the helper, which
// answers it shows, when the automatic check runs, Skip This Version, and the hand-over
// to the finishing helper. The helper's output is scripted per command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/updater.h"
#include "launcher/environment.h"
#include "tests/support/fake_loop.h"
#include "tests/support/fake_processes.h"
#include "tests/support/fake_ui.h"
#include "tests/support/temp_dir.h"
#include "update/state.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using platform::OfferChoice;

// Lives in the UI rather than in the dialogs object, which is handed away, so a test can still
// read it whoever owns the dialogs.
struct Shown {
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<platform::UpdateOffer> offers;
    std::function<void(OfferChoice)> answer;  // the last offer's
    std::function<void()> cancel;
    int progressShown = 0;
    int progressClosed = 0;
    std::vector<std::string> progressTexts;
};

class RecordingDialogs final : public platform::UpdateDialogs {
public:
    explicit RecordingDialogs(Shown& shown) : shown_(shown) {}
    void showOffer(const platform::UpdateOffer& offer, std::function<void(OfferChoice)> done) override {
        shown_.offers.push_back(offer);
        // Kept and not called: the test plays the user by calling `answer` when it wants a choice
        // made.
        shown_.answer = std::move(done);
    }
    void showMessage(const std::string& title, const std::string& text) override { shown_.messages.emplace_back(title, text); }
    void showProgress(const std::string&, std::function<void()> cancel) override {
        ++shown_.progressShown;
        shown_.cancel = std::move(cancel);
    }
    // Only the text is recorded; the fraction is dropped, so no test here checks the bar's
    // position.
    void setProgress(double, const std::string& text) override { shown_.progressTexts.push_back(text); }
    void closeProgress() override { ++shown_.progressClosed; }

private:
    Shown& shown_;
};

class UpdaterUi final : public FakeUi {
public:
    Shown shown;
    // Each call makes a new object, but all of them write to the same record.
    std::unique_ptr<platform::UpdateDialogs> updateDialogs() override { return std::make_unique<RecordingDialogs>(shown); }
};

// Scripts the helper at the process level, so the pipe, the line splitting and the JSON parsing of
// runHelper run for real. A test fills `script` by command name, acts through the updater, then
// drives the loop until the effect shows. Time is the fake loop's, which makes waits of a day
// instant.
class UpdaterTest : public ::testing::Test {
protected:
    UpdaterTest() {
        Environment e;
        e.resources = dir / "apps/Tarnwick.app/Contents/Resources";
        e.appVersion = "0.1.0";
        e.logDir = dir / "state";
        e.bundleIdentifier = "org.tarnwick.Tarnwick";
        e.hasUpdateKey = true;
        // Must come before settingsFromRecord below, which reads this record.
        setRecord(e);
        settings = update::settingsFromRecord();
        // Each command the helper is asked for prints the scripted lines and exits.
        processes.onLaunch = [this](const std::shared_ptr<FakeProcess>& p) {
            const auto& args = p->options().arguments;
            const std::string command = args.empty() ? "" : args[0];
            // The finishing helper prints nothing and stays running, since the app is meant to
            // quit while it works.
            if (command == "finish") return;
            if (holdPrepare && command == "prepare") {
                // The helper keeps its output open, as a download does; the loop is woken
                // so that the test sees it has started.
                held = ::dup(p->options().outputFd);
                loop.post([] {});
                return;
            }
            // A command with no script yields an empty string, which acts as a helper that exits
            // without a report.
            const std::string text = script[command];
            // The scripted text is far smaller than a pipe's buffer, so the write finishes
            // although nobody reads yet.
            [[maybe_unused]] auto n = ::write(p->options().outputFd, text.data(), text.size());
            p->exit(0);
        };
    }
    // The record is shared by the whole process and would otherwise leak into the next test.
    ~UpdaterTest() override { setRecord({}); }

    std::vector<std::vector<std::string>> argumentsAsked() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& o : processes.launches()) out.push_back(o.arguments);
        return out;
    }

    TempDir dir;
    FakeLoop loop;
    FakeProcesses processes;
    UpdaterUi ui;
    update::Settings settings;
    std::map<std::string, std::string> script;
    bool holdPrepare = false;
    // Set where the helper is launched, which is background work, and polled by the test, hence
    // atomic. -1 means no descriptor is held; the test that sets `holdPrepare` must close it.
    std::atomic<int> held{-1};
};

TEST_F(UpdaterTest, CheckForUpdatesAlwaysAnswers) {
    struct Case {
        const char* answer;
        std::string title;
        std::string text;
    };
    const Case cases[] = {
        {R"({"upToDate":"0.1.0"})", "Tarnwick is up to date", "Tarnwick 0.1.0 is the newest version."},
        {R"({"error":"the update feed cannot be read: the server answered 404 for https://example.org/feed.json"})",
         "Tarnwick cannot check for updates",
         "the update feed cannot be read: the server answered 404 for https://example.org/feed.json."},
        {"", "Tarnwick cannot check for updates", "the updater's helper gave no answer."},
    };
    auto updater = makeUpdater();
    for (const auto& c : cases) {
        // The second line is not JSON and must be ignored. With an empty answer no line is a
        // report, so the run ends in silence and the updater has to supply the message itself.
        script["check"] = std::string(c.answer) + "\nsome library's warning\n";
        // Without this the wait below would be satisfied by the previous row's message.
        ui.shown.messages.clear();
        updater->checkForUpdates();
        loop.runUntil([&] { return !ui.shown.messages.empty(); });
        EXPECT_EQ(ui.shown.messages.front(), std::make_pair(c.title, c.text)) << c.answer;
    }
    ASSERT_FALSE(processes.launches().empty());
    EXPECT_EQ(processes.launches()[0].executable, settings.bundlePath + "/Contents/MacOS/tarnwick-update");
    EXPECT_EQ(processes.launches()[0].arguments, (std::vector<std::string>{"check", "--report"}));
}

TEST_F(UpdaterTest, OfferShowsNotesAndSkipKeepsTheAutomaticCheckQuiet) {
    // The newline matters: runHelper reports only finished lines, so a last line without one would
    // be dropped.
    script["check"] = R"({"newer":"0.2.0","notes":"Faster start.","managed":false})" "\n";
    auto updater = makeUpdater();
    updater->checkForUpdates();
    loop.runUntil([&] { return !ui.shown.offers.empty(); });
    EXPECT_EQ(ui.shown.offers[0].title, "Tarnwick 0.2.0 is available");
    EXPECT_EQ(ui.shown.offers[0].notes, "Faster start.");
    EXPECT_TRUE(ui.shown.offers[0].canInstall);
    ui.shown.answer(OfferChoice::Skip);
    EXPECT_EQ(update::readStateFile(update::skippedFile(settings)), "0.2.0");

    // The automatic check leaves the skipped version alone; asking by hand still shows it.
    updater->serverPageShown();
    loop.runFor(61s);
    // The first launch was the check by hand, the second is the automatic one, due a minute after
    // the page.
    loop.runUntil([&] { return processes.launches().size() == 2 && !processes.last()->running(); });
    // Gives reports already posted to the loop time to arrive; otherwise the missing second offer
    // would prove nothing.
    loop.runFor(1s);
    EXPECT_EQ(ui.shown.offers.size(), 1u);
    updater->checkForUpdates();
    loop.runUntil([&] { return ui.shown.offers.size() == 2; });
}

TEST_F(UpdaterTest, CopyLeftToItsInstallerIsOfferedWithoutInstall) {
    script["check"] = R"({"newer":"0.2.0","notes":"","managed":true})" "\n";
    auto updater = makeUpdater();
    updater->checkForUpdates();
    loop.runUntil([&] { return !ui.shown.offers.empty(); });
    EXPECT_FALSE(ui.shown.offers[0].canInstall);
    EXPECT_EQ(ui.shown.offers[0].message, "This copy of Tarnwick is updated by whoever installed it.");
}

// The check falls due at 60 s, so there is none at 59 s and one at 61 s. The next is due at 24 h
// 60 s: the clock reads 23 h 61 s at the first look and 24 h 62 s at the second.
TEST_F(UpdaterTest, AutomaticCheckRunsAMinuteAfterThePageAndThenDaily) {
    script["check"] = R"({"upToDate":"0.1.0"})" "\n";
    auto updater = makeUpdater();
    updater->serverPageShown();
    updater->serverPageShown();  // later loads change nothing
    loop.runFor(59s);
    EXPECT_TRUE(processes.launches().empty());
    loop.runFor(2s);
    loop.runUntil([&] { return processes.launches().size() == 1; });
    EXPECT_TRUE(update::readStateFile(update::lastCheckFile(settings)).has_value());
    loop.runFor(23h);
    EXPECT_EQ(processes.launches().size(), 1u);
    loop.runFor(1h + 1s);
    loop.runUntil([&] { return processes.launches().size() == 2; });
    // An automatic answer says nothing when there is nothing new.
    loop.runFor(1s);
    EXPECT_TRUE(ui.shown.messages.empty());
}

TEST_F(UpdaterTest, AutomaticCheckWaitsForADayAfterTheLastCheckOfAnEarlierRun) {
    script["check"] = R"({"upToDate":"0.1.0"})" "\n";
    using namespace std::chrono;
    const auto now = duration_cast<seconds>(loop.wallNow().time_since_epoch());
    // The file holds seconds since the epoch as decimal text. A check one hour ago makes the next
    // one due in 23 h, so nothing runs by 22 h and one has run by 24 h.
    update::writeStateFile(update::lastCheckFile(settings), std::to_string((now - 1h).count()));
    auto updater = makeUpdater();
    updater->serverPageShown();
    loop.runFor(22h);
    EXPECT_TRUE(processes.launches().empty());
    loop.runFor(2h);
    loop.runUntil([&] { return processes.launches().size() == 1; });
}

TEST_F(UpdaterTest, InstallPreparesThenHandsOverToTheFinishingHelperAndQuits) {
    script["check"] = R"({"newer":"0.2.0","notes":"","managed":false})" "\n";
    // Each report is a line of its own: the version and total size, the bytes so far, and at last
    // the folder that the finishing helper is given.
    script["prepare"] = R"({"version":"0.2.0","total":100})" "\n" R"({"progress":50,"total":100})" "\n"
                        R"({"progress":100,"total":100})" "\n" R"({"prepared":"/apps/.tarnwick-update-abc"})" "\n";
    auto updater = makeUpdater();
    updater->checkForUpdates();
    loop.runUntil([&] { return !ui.shown.offers.empty(); });
    ui.shown.answer(OfferChoice::Install);
    loop.runUntil([&] { return ui.terminateRequests == 1; });
    // The pid is this process's own, the one that is about to quit.
    EXPECT_EQ(argumentsAsked().back(), (std::vector<std::string>{"finish", "/apps/.tarnwick-update-abc", "--pid",
                                                                 std::to_string(::getpid())}));
    EXPECT_EQ(ui.shown.progressShown, 1);
    EXPECT_EQ(ui.shown.progressClosed, 1);
    // The empty text comes before any bytes are counted; 50 of 100 bytes rounds to 0.0 MB, and the
    // full count gives way to the text for the work after the download.
    EXPECT_EQ(ui.shown.progressTexts, (std::vector<std::string>{"", "0.0 MB of 0.0 MB", "Checking and unpacking…"}));
    EXPECT_TRUE(ui.shown.messages.empty());
}

TEST_F(UpdaterTest, FailedInstallSaysWhyAndCancelSaysNothing) {
    script["check"] = R"({"newer":"0.2.0","notes":"","managed":false})" "\n";
    script["prepare"] = R"({"error":"the archive's bytes differ from the signed digest"})" "\n";
    auto updater = makeUpdater();
    updater->checkForUpdates();
    loop.runUntil([&] { return !ui.shown.offers.empty(); });
    ui.shown.answer(OfferChoice::Install);
    loop.runUntil([&] { return !ui.shown.messages.empty(); });
    EXPECT_EQ(ui.shown.messages[0],
              std::make_pair(std::string("The update failed"), std::string("the archive's bytes differ from the signed digest.")));
    EXPECT_EQ(ui.terminateRequests, 0);

    holdPrepare = true;
    // The first offer's callback is still stored, so it is cleared to let the wait below notice
    // the new one.
    ui.shown.answer = nullptr;
    updater->checkForUpdates();
    loop.runUntil([&] { return ui.shown.answer != nullptr; });
    ui.shown.answer(OfferChoice::Install);
    loop.runUntil([&] { return held >= 0 && processes.last()->running(); });
    // Cancel may come before the worker has the process in hand; it is then stopped as
    // soon as it is, which is before the worker reads a line.
    ui.shown.cancel();
    // A stopped helper may still report its own failure; after a cancel that must not reach the
    // user.
    const std::string cancelled = R"({"error":"the download failed: cancelled"})" "\n";
    [[maybe_unused]] auto n = ::write(held, cancelled.data(), cancelled.size());
    ::close(held);
    // The count is 2 because the failed install closed the first progress window. The run ends
    // only now that the held write end is closed, since stopping the fake process does not close
    // it.
    loop.runUntil([&] { return ui.shown.progressClosed == 2; });
    EXPECT_EQ(processes.last()->terminateCount(), 1);
    loop.runFor(1s);
    // The one message is from the failed install; the cancelled one added none.
    EXPECT_EQ(ui.shown.messages.size(), 1u);
}

TEST_F(UpdaterTest, AnUndoneUpdateIsExplainedOnceInTheCopyItFellBackTo) {
    update::writeStateFile(update::failureFile(settings), "The update to 0.2.0 was undone: the new version quit before showing its page.");
    auto updater = makeUpdater();
    updater->serverPageShown();
    // No loop run is needed: the message is shown within serverPageShown itself. Removing the file
    // is what keeps the next start from showing it again.
    ASSERT_EQ(ui.shown.messages.size(), 1u);
    EXPECT_EQ(ui.shown.messages[0].second, "The update to 0.2.0 was undone: the new version quit before showing its page.");
    EXPECT_FALSE(std::filesystem::exists(update::failureFile(settings)));
}

}  // namespace
}  // namespace tarnwick::test
