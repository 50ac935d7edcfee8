// What the main web view may show, and where everything else goes.
#include <gtest/gtest.h>

#include "desktop/navigation.h"
#include "tests/desktop/desktop_fixture.h"

namespace tarnwick::test {
namespace {

using platform::NavigationPolicy;

TEST(NavigationRulesTest, BoardAddressesAndWhatIsHandedOn) {
    Environment e;
    e.port = 4747;
    setRecord(e);
    const struct {
        const char* url;
        bool board;
        bool clicked;  // opens externally after a click
    } cases[] = {
        {"http://127.0.0.1:4747/board", true, false},
        {"http://127.0.0.1:4747/", true, false},
        // Not shown as it is: the window loads its numeric twin instead (NavigationTest).
        {"http://localhost:4747/board", false, true},
        {"about:blank", true, false},
        {"about:srcdoc", true, false},
        {"blob:http://localhost:4747/6c1d", true, false},
        {"http://localhost:4748/", false, true},
        {"http://localhost/", false, true},
        {"https://localhost:4747/", false, true},
        {"https://example.com/docs", false, true},
        {"mailto:someone@example.com", false, true},
        {"data:text/html,hi", false, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"ftp://example.com/", false, false},
        {"HTTP://example.com/", false, false},
        {"ABOUT:blank", false, false},
        {"//example.com/", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isBoard(c.url), c.board) << c.url;
        // The `clicked` column counts for addresses off the board; in board rows its false is not
        // checked. Without a click, none of these may open outside.
        if (!c.board) {
            EXPECT_EQ(opensExternally(c.url, true), c.clicked) << c.url;
            EXPECT_FALSE(opensExternally(c.url, false)) << c.url;
        }
    }
}

// The disposition counts as an attachment when the value starts with that word in any letter case.
// "inline; filename=attachment.txt" has it further on and " attachment" has a space in front, so
// both are shown. A type the view cannot show is downloaded even when the header says inline.
TEST(NavigationRulesTest, AttachmentsAndTypesTheViewCannotShowAreDownloads) {
    const struct {
        std::optional<std::string> disposition;
        bool canShow;
        NavigationPolicy policy;
    } cases[] = {
        {std::nullopt, true, NavigationPolicy::Allow},
        {std::nullopt, false, NavigationPolicy::Download},
        {"attachment; filename=board.zip", true, NavigationPolicy::Download},
        {"Attachment", true, NavigationPolicy::Download},
        {"ATTACHMENT;filename=x", true, NavigationPolicy::Download},
        {"inline", true, NavigationPolicy::Allow},
        {"inline; filename=attachment.txt", true, NavigationPolicy::Allow},
        {"inline", false, NavigationPolicy::Download},
        {" attachment", true, NavigationPolicy::Allow},
        {"", true, NavigationPolicy::Allow},
    };
    for (const auto& c : cases) {
        // value_or serves the failure message, which tells a missing header from the empty one in
        // the last row.
        EXPECT_EQ(responsePolicy({c.disposition, c.canShow}), c.policy) << c.disposition.value_or("(none)");
    }
}

class NavigationTest : public DesktopTest {
protected:
    // Our server's page is shown, on a lease of one listener.
    NavigationTest() {
        up = true;
        host.listeners = listenersOf({leased(ownUid, 41)});
        serveOurs();
        // The same text as serverToken's default, from which serveOurs computes the instance
        // proof. Token, listener table and handler are all in place before launch() because the
        // launch sequence starts using them.
        writeToken(token);
        launch();
        runUntilUrls(1);
    }
    // Asks the web view's navigation hook for a verdict as the engine would. The third field of
    // NavigationAction, which marks a history move, keeps its default here.
    NavigationPolicy navigate(std::optional<std::string> url, bool gesture) {
        return ui.web->navigation.action(platform::NavigationAction{std::move(url), gesture});
    }
};

TEST_F(NavigationTest, ForeignAddressesAreHandedOnOnlyWhenTheUserAskedAndNeverShown) {
    EXPECT_EQ(navigate(std::nullopt, false), NavigationPolicy::Allow);
    EXPECT_EQ(navigate("http://127.0.0.1:4747/x", false), NavigationPolicy::Allow);
    EXPECT_EQ(navigate("https://example.com/", true), NavigationPolicy::Cancel);
    EXPECT_EQ(navigate("https://example.com/script-redirect", false), NavigationPolicy::Cancel);
    EXPECT_EQ(navigate("data:text/html,x", true), NavigationPolicy::Cancel);
    EXPECT_EQ(navigate("mailto:a@example.com", true), NavigationPolicy::Cancel);
    EXPECT_EQ(workspace.opened, (std::vector<std::string>{"https://example.com/", "mailto:a@example.com"}));
}

// Back from a status page would load the last server page, with its token, from whatever
// holds the port now; Back on a server page may not leave the server's pages either.
TEST_F(NavigationTest, HistoryMovesGoOnlyToTheServersPagesAndOnlyWhileOneIsLoaded) {
    // Stricter than ordinary navigation: about:blank, the blob: address and a missing address are
    // cancelled here even while a server page is loaded.
    const struct {
        std::optional<std::string> url;
        bool loaded;
        NavigationPolicy policy;
    } cases[] = {
        {"http://127.0.0.1:4747/#token=old", false, NavigationPolicy::Cancel},
        {"http://127.0.0.1:4747/board", false, NavigationPolicy::Cancel},
        {"http://127.0.0.1:4747/#token=old", true, NavigationPolicy::Allow},
        {"http://localhost:4747/#token=old", true, NavigationPolicy::Cancel},
        {"http://127.0.0.1:4747/board", true, NavigationPolicy::Allow},
        {"about:blank", true, NavigationPolicy::Cancel},
        {"blob:http://localhost:4747/6c1d", true, NavigationPolicy::Cancel},
        {"http://localhost:4748/", true, NavigationPolicy::Cancel},
        {"https://example.com/", true, NavigationPolicy::Cancel},
        {std::nullopt, true, NavigationPolicy::Cancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.value_or("(none)") + (c.loaded ? " loaded" : " status page"));
        // Set by hand, so each row can choose its state without bringing up a real status page.
        app->loaded = c.loaded;
        // The first true is the gesture, the second marks the history move. With a gesture in
        // every row, the empty workspace.opened below cannot be put down to a missing click.
        EXPECT_EQ(ui.web->navigation.action(platform::NavigationAction{c.url, true, true}), c.policy);
    }
    // A history move is never handed to another program.
    EXPECT_TRUE(workspace.opened.empty());
}

// A new-window request for a board address loads in the existing view, so urls() grows by one. The
// https address goes outside although its flag is false, where a plain navigation with false hands
// nothing on. The file: address and the missing one are dropped despite true.
TEST_F(NavigationTest, NewWindowsNeverOpenOne) {
    const auto pages = ui.web->urls().size();
    ui.web->navigation.newWindow({std::string("http://127.0.0.1:4747/task/7"), false});
    // An ASSERT, so that back() below is not read as the new address when nothing was loaded.
    ASSERT_EQ(ui.web->urls().size(), pages + 1);
    EXPECT_EQ(ui.web->urls().back(), "http://127.0.0.1:4747/task/7");

    ui.web->navigation.newWindow({std::string("https://example.com/help"), false});
    ui.web->navigation.newWindow({std::string("file:///etc/passwd"), true});
    ui.web->navigation.newWindow({std::nullopt, true});
    EXPECT_EQ(workspace.opened, std::vector<std::string>{"https://example.com/help"});
    EXPECT_EQ(ui.web->urls().size(), pages + 1);
}

// A link the front end wrote for "localhost" never reaches ::1: the window loads the same
// address on 127.0.0.1, as a navigation and as a new-window request alike.
TEST_F(NavigationTest, LocalhostLinksLoadTheirNumericTwinInPlace) {
    const auto pages = ui.web->urls().size();
    // Cancel stops the localhost address itself; the load of the numeric one is a separate
    // request, which keeps the query and fragment: /task/7?x=1#y arrives whole.
    EXPECT_EQ(navigate("http://localhost:4747/task/7?x=1#y", true), NavigationPolicy::Cancel);
    ui.web->navigation.newWindow({std::string("http://localhost:4747/task/8"), true});
    const auto urls = ui.web->urls();
    // Cuts off the loads made before the test. Both iterators come from the one local copy, as
    // they must belong to the same vector.
    const std::vector<std::string> loaded(urls.begin() + static_cast<std::ptrdiff_t>(pages), urls.end());
    EXPECT_EQ(loaded, (std::vector<std::string>{"http://127.0.0.1:4747/task/7?x=1#y", "http://127.0.0.1:4747/task/8"}));
    EXPECT_TRUE(workspace.opened.empty());
}

// Each server page the window would show asks the lease first. Once the proven listener has
// gone, nothing goes to the port, not even to a listener of the user's own that took its
// place: no proof was made to that one.
TEST_F(NavigationTest, ServerPagesAreShownOnlyWhileTheLeaseHolds) {
    // The same address is asked three times with a gesture, so the listener table is all that
    // changes between the verdicts.
    EXPECT_EQ(navigate("http://127.0.0.1:4747/board", true), NavigationPolicy::Allow);
    host.listeners = listenersOf({leased(strangerUid, 42)});
    EXPECT_EQ(navigate("http://127.0.0.1:4747/board", true), NavigationPolicy::Cancel);
    // The owner matches again and only the number differs, 43 for the leased 41: the right user
    // alone does not bring the pages back.
    host.listeners = listenersOf({leased(ownUid, 43)});
    EXPECT_EQ(navigate("http://127.0.0.1:4747/board", true), NavigationPolicy::Cancel);
    EXPECT_TRUE(workspace.opened.empty());
}

// Both downloads are requested before any panel is answered. The fake workspace keeps answered
// panels in `panels`, so its size counts those shown so far, while panelsOpen() counts those still
// waiting.
TEST_F(NavigationTest, DownloadsAskThroughASavePanelOneAtATime) {
    std::vector<std::optional<std::string>> destinations;
    auto record = [&](std::optional<std::string> path) { destinations.push_back(std::move(path)); };
    ui.web->download("board.zip", record);
    ui.web->download("notes.txt", record);
    loop.runUntil([&] { return workspace.panelsOpen() == 1; });
    // Gives the second download a further second of virtual time in which a second panel would
    // show up, if requests did not wait for each other.
    loop.runFor(std::chrono::seconds(1));
    ASSERT_EQ(workspace.panels.size(), 1u);
    EXPECT_EQ(workspace.panels[0].options.message, "save board.zip");
    workspace.answer({"/home/x/board.zip"});
    loop.runUntil([&] { return workspace.panels.size() == 2; });
    EXPECT_EQ(workspace.panels[1].options.message, "save notes.txt");
    // A cancelled panel still answers its download, with nullopt, so the request is not left
    // hanging.
    workspace.cancel();
    loop.runUntil([&] { return destinations.size() == 2; });
    EXPECT_EQ(destinations, (std::vector<std::optional<std::string>>{"/home/x/board.zip", std::nullopt}));
}

// Five requests are queued at once, and users[i] plays the person answering the i-th panel. The
// order of `answers` then shows that each reply reached its own callback.
TEST_F(NavigationTest, EveryAlertConfirmAndFileInputIsAnsweredInItsTurn) {
    std::vector<std::string> answers;
    ui.web->dialogs.alert("Saved.", [&] { answers.push_back("alert done"); });
    ui.web->dialogs.confirm("Delete the task?", [&](bool ok) { answers.push_back(ok ? "ok" : "cancel"); });
    ui.web->dialogs.confirm("Really?", [&](bool ok) { answers.push_back(ok ? "ok" : "cancel"); });
    ui.web->dialogs.chooseFiles(true, [&](std::optional<std::vector<std::string>> files) {
        // A cancelled chooser gives nullopt and reads "no files"; an empty selection would read "0
        // files".
        answers.push_back(files ? std::to_string(files->size()) + " files" : "no files");
    });
    ui.web->dialogs.chooseFiles(false, [&](std::optional<std::vector<std::string>> files) {
        answers.push_back(files ? std::to_string(files->size()) + " files" : "no files");
    });
    const std::vector<std::function<void()>> users = {
        [&] { workspace.answer({}); },
        [&] { workspace.answer({"OK"}); },
        [&] { workspace.cancel(); },
        [&] { workspace.answer({"/a", "/b"}); },
        [&] { workspace.cancel(); },
    };
    for (std::size_t i = 0; i < users.size(); ++i) {
        // Equality, not at least: before answer i exactly i + 1 panels have been shown, so an
        // early one would break the count.
        loop.runUntil([&] { return workspace.panels.size() == i + 1; });
        EXPECT_EQ(workspace.panelsOpen(), 1u);
        users[i]();
    }
    // Waits for the callbacks themselves, since a reply may reach its callback only on a later
    // turn of the loop. They write to the local `answers`, which has to outlive them.
    loop.runUntil([&] { return answers.size() == 5; });
    EXPECT_EQ(answers, (std::vector<std::string>{"alert done", "ok", "cancel", "2 files", "no files"}));
    EXPECT_EQ(workspace.panels[0].options.message, "alert Saved.");
    EXPECT_EQ(workspace.panels[1].options.message, "confirm Delete the task?");
    EXPECT_TRUE(workspace.panels[3].options.multiple);
    EXPECT_FALSE(workspace.panels[3].options.chooseDirectories);
    EXPECT_FALSE(workspace.panels[4].options.multiple);
}

}  // namespace
}  // namespace tarnwick::test
