// The backend tests need a display (tests/gtk/with_display.sh gives them one). The same
// program also plays the second process in the single-instance tests:
//   tarnwick_gtk_tests --instance APPLICATION_ID
// runs the application and reports through its output and status what the run did.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gtk_test_support.h"
#include "platform/gtk/gtk_sender.h"
#include "platform/gtk/gtk_ui.h"

namespace tarnwick::test {

namespace {

std::string program;

// Says what happens, on standard output, and quits as soon as it has launched.
class ReportingDelegate final : public platform::AppDelegate {
public:
    explicit ReportingDelegate(platform::gtk::UiGtk& ui) : ui_(ui) {}
    void applicationDidFinishLaunching() override {
        say("launched");
        ui_.requestTerminate();
    }
    void applicationShouldHandleReopen() override { say("reopened"); }
    platform::TerminateReply applicationShouldTerminate() override {
        say("should-terminate");
        return platform::TerminateReply::Now;
    }
    void applicationWillTerminate() override { say("will-terminate"); }

private:
    static void say(const char* what) {
        std::printf("%s\n", what);
        std::fflush(stdout);
    }
    platform::gtk::UiGtk& ui_;
};

int runInstance(const char* applicationId) {
    platform::gtk::UiGtk ui;
    ReportingDelegate delegate(ui);
    int status = ui.run(delegate, applicationId);
    std::printf("%s\n", ui.primary() ? "primary" : "handed-over");
    return status;
}

}  // namespace

const std::string& testProgram() { return program; }

}  // namespace tarnwick::test

int main(int argc, char** argv) {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    tarnwick::test::program = n > 0 ? std::string(self, static_cast<size_t>(n)) : argv[0];
    if (argc == 3 && std::strcmp(argv[1], "--instance") == 0) {
        return tarnwick::test::runInstance(argv[2]);
    }
    testing::InitGoogleTest(&argc, argv);
    gtk_init(&argc, &argv);
    // The web views here name their senders as the program's do, through the built extension.
    tarnwick::platform::gtk::setSenderExtensionFolder(TARNWICK_SENDER_EXTENSION_DIR);
    return RUN_ALL_TESTS();
}
