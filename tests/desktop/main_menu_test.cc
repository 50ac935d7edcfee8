// The main menu as data: every row, its key, its action and its command word.
#include <gtest/gtest.h>

#include "desktop/main_menu.h"

namespace tarnwick::test {
namespace {

using platform::StandardAction;

// What a row does when chosen, as a test can see it.
struct Row {
    std::string title;  // "-" for a separator
    // 0 when the row has no key.
    char key = 0;
    bool option = false;
    StandardAction standard = StandardAction::None;
    std::string does;  // "command:<word>", "reload", "update", or empty for standard actions
};

// Flattens the menu to plain rows. Each handler writes a word into `last`, so running an item's
// action shows which handler it is wired to. The handlers hold `last` by reference; the rows carry
// copies, so they stay valid after this function returns.
std::vector<std::pair<std::string, std::vector<Row>>> describe(bool withUpdater) {
    std::string last;
    MenuHandlers h;
    h.command = [&](const std::string& word) { last = "command:" + word; };
    h.reload = [&] { last = "reload"; };
    h.checkForUpdates = [&] { last = "update"; };

    std::vector<std::pair<std::string, std::vector<Row>>> out;
    for (const auto& menu : mainMenu(h, withUpdater)) {
        std::vector<Row> rows;
        for (const auto& item : menu.items) {
            if (item.separator) {
                // Only the title is set; the other fields keep their defaults, just as in the
                // {"-"} rows of the expected lists.
                rows.push_back({"-"});
                continue;
            }
            // Row has no field for the command modifier, so it is checked here: an item with a key
            // must use it.
            EXPECT_TRUE(item.command || item.key == 0) << item.title;
            // Cleared before each item, or a standard row would show the word of an earlier one:
            // Hide Tarnwick would carry command:settings.
            last.clear();
            if (item.standard == StandardAction::None) {
                // A missing action is reported as a failure and then skipped, so the remaining
                // rows are still described.
                EXPECT_TRUE(item.action) << item.title;
                if (item.action) item.action();
            }
            rows.push_back({item.title, item.key, item.option, item.standard, last});
        }
        out.emplace_back(menu.title, rows);
    }
    return out;
}

void expectRows(const std::vector<Row>& actual, const std::vector<Row>& expected) {
    // The sizes must agree before the loop indexes both lists. ASSERT leaves only this function,
    // so the calling test goes on to its next menu.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].title);
        EXPECT_EQ(actual[i].title, expected[i].title);
        EXPECT_EQ(actual[i].key, expected[i].key);
        EXPECT_EQ(actual[i].option, expected[i].option);
        EXPECT_EQ(actual[i].standard, expected[i].standard);
        EXPECT_EQ(actual[i].does, expected[i].does);
    }
}

TEST(MainMenuTest, TheFiveMenusRowByRow) {
    const auto menus = describe(false);
    ASSERT_EQ(menus.size(), 5u);
    EXPECT_EQ(menus[0].first, "Tarnwick");
    expectRows(menus[0].second, {
                                    {"About Tarnwick", 0, false, StandardAction::About, ""},
                                    {"-"},
                                    {"Settings\u2026", ',', false, StandardAction::None, "command:settings"},
                                    {"-"},
                                    {"Hide Tarnwick", 'h', false, StandardAction::Hide, ""},
                                    {"Quit Tarnwick", 'q', false, StandardAction::Quit, ""},
                                });
    EXPECT_EQ(menus[1].first, "File");
    expectRows(menus[1].second, {
                                    {"New Task", 'n', false, StandardAction::None, "command:new-ticket"},
                                    {"-"},
                                    {"Close Window", 'w', false, StandardAction::CloseWindow, ""},
                                });
    EXPECT_EQ(menus[2].first, "Edit");
    // The keys of Undo and Redo differ only in case, z against Z, so key comparison has to stay
    // case-sensitive.
    expectRows(menus[2].second, {
                                    {"Undo", 'z', false, StandardAction::Undo, ""},
                                    {"Redo", 'Z', false, StandardAction::Redo, ""},
                                    {"-"},
                                    {"Cut", 'x', false, StandardAction::Cut, ""},
                                    {"Copy", 'c', false, StandardAction::Copy, ""},
                                    {"Paste", 'v', false, StandardAction::Paste, ""},
                                    {"Select All", 'a', false, StandardAction::SelectAll, ""},
                                    {"-"},
                                    {"Search", 'k', false, StandardAction::None, "command:search"},
                                });
    EXPECT_EQ(menus[3].first, "View");
    // The command words do not follow from the titles: Work sends board and Review sends usage, so
    // both are checked.
    expectRows(menus[3].second, {
                                    {"Now", '1', false, StandardAction::None, "command:now"},
                                    {"Work", '2', false, StandardAction::None, "command:board"},
                                    {"Review", '3', false, StandardAction::None, "command:usage"},
                                    {"-"},
                                    {"Reload", 'r', true, StandardAction::None, "reload"},
                                });
    EXPECT_EQ(menus[4].first, "Window");
    expectRows(menus[4].second, {
                                    {"Minimize", 'm', false, StandardAction::Minimize, ""},
                                    {"Zoom", 0, false, StandardAction::Zoom, ""},
                                });
}

TEST(MainMenuTest, OnlyTheWindowMenuListsWindows) {
    // Empty handlers are enough, because the items are only looked at and no action is run.
    const auto menus = mainMenu({}, false);
    // Comparing the flag with the title test checks both directions: Window must have it, the
    // others must not.
    for (const auto& m : menus) EXPECT_EQ(m.windowsMenu, m.title == "Window") << m.title;
}

TEST(MainMenuTest, UpdateItemIsSecondWhenThereIsAnUpdater) {
    const auto menus = describe(true);
    // The six rows of the menu without an updater plus the new one. The check also keeps index 1
    // in range.
    ASSERT_EQ(menus[0].second.size(), 7u);
    expectRows({menus[0].second[1]}, {{"Check for Updates\u2026", 0, false, StandardAction::None, "update"}});
}

TEST(MainMenuTest, ReloadAlsoAnswersTheKeyAloneAndNothingElseDoes) {
    const auto menus = mainMenu({}, false);
    // Counts the ways to reach an item with r and no option. Reload's own key needs option and is
    // not counted; its extra shortcut adds the 1. A second item on plain r would make it 2.
    int answeringR = 0;
    for (const auto& m : menus) {
        for (const auto& item : m.items) {
            if (item.key == 'r' && !item.option) ++answeringR;
            for (const auto& s : item.alsoAnswers) {
                EXPECT_EQ(item.title, "Reload");
                if (s.key == 'r' && s.command && !s.option) ++answeringR;
            }
        }
    }
    EXPECT_EQ(answeringR, 1);
}

TEST(MainMenuTest, CommandEventScript) {
    EXPECT_EQ(commandEventScript("board"),
              "window.dispatchEvent(new CustomEvent('tarnwick:command', { detail: 'board' }))");
}

}  // namespace
}  // namespace tarnwick::test
