/*
 * Stores each panel with its callback and later answers the first one still open. Every answer,
 * automatic or from the test, goes through settle, which clears the callback at once but runs it
 * from the loop. So panelsOpen drops before the callback has run, and an answer with nothing open
 * does nothing.
 */
#include "tests/support/fake_workspace.h"

#include <utility>

#include "platform/loop.h"

namespace tarnwick::test {

FakeWorkspace::FakeWorkspace() : previous_(platform::installWorkspace(this)) {}
FakeWorkspace::~FakeWorkspace() { platform::installWorkspace(previous_); }

void FakeWorkspace::runOpenPanel(const platform::OpenPanel& panel,
                                 std::function<void(std::optional<std::vector<std::string>>)> done) {
    panels.push_back({panel, std::move(done)});
    if (autoAnswer) settle(autoAnswer(panel));
}

std::size_t FakeWorkspace::panelsOpen() const {
    std::size_t n = 0;
    for (const auto& p : panels) n += p.done ? 1 : 0;
    return n;
}

void FakeWorkspace::answer(std::vector<std::string> paths) { settle(std::move(paths)); }
void FakeWorkspace::cancel() { settle(std::nullopt); }

void FakeWorkspace::settle(std::optional<std::vector<std::string>> result) {
    for (auto& p : panels) {
        if (!p.done) continue;
        // Answered from the loop, as a panel's response arrives.
        platform::loop().post([done = std::exchange(p.done, nullptr), result = std::move(result)] { done(result); });
        // The result was moved into the posted callback, so the walk must stop here; a second
        // panel would get a moved-from answer.
        return;
    }
}

}  // namespace tarnwick::test
