#pragma once
// The small pages the main window shows until the server's own page is loaded: the loader
// while a server is found or started, and the three dead ends of the start sequence. They
// are self-contained (no network, no script of their own), and every outside text in them
// (a reason, a path, the server log) goes through esc().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

#include "platform/process.h"

namespace tarnwick {

// The head every status page starts with: the colours for light and dark appearance.
extern const std::string_view statusPageHead;
// The loader's body: an animated mark with the caption "Starting Tarnwick".
extern const std::string_view loaderBody;

// "&", then "<", then ">" as entities; nothing else changes.
std::string esc(std::string_view text);

// The whole document for a page body.
std::string statusPage(std::string_view body);

// `reloadKey` is the key that runs the start sequence again, as the platform writes it.
std::string damagedBundleBody(std::string_view reason);
// `cause` is a sentence of its own saying what really ended the start (startFailureCause),
// nothing when the start failed by waiting.
std::string notStartedBody(std::int64_t port, std::string_view logPath, std::string_view logTail,
                           const std::optional<std::string>& cause, std::string_view reloadKey);
// With `otherUser` (an account name, or a user's number) the page adds that the program on
// the port belongs to that other user of this computer.
// With `ownHolders` (a listener of the user's own) it names the programs that hold the port,
// or says that none could be identified.
std::string portInUseBody(std::int64_t port, std::string_view reloadKey,
                          const std::optional<std::string>& otherUser = std::nullopt,
                          const std::optional<std::vector<platform::SocketHolder>>& ownHolders = std::nullopt);
// "The program on port 4747 is python3 (process 1234)." and the like.
std::string portHoldersSentence(std::int64_t port, const std::vector<platform::SocketHolder>& holders);
// The web process behind the window failed again soon after the page was shown anew.
std::string webProcessLostBody(std::string_view reloadKey);

// What ended a start that did not end by waiting, as a sentence: the launch's error text,
// or how the child ended. Nothing while the child still runs or when its end is unknown.
std::optional<std::string> startFailureCause(const std::optional<std::string>& launchError,
                                             platform::Termination ended);

// "SIGKILL" for 9 and so on; "signal N" for a number without a name here.
std::string signalName(int signal);

// How much of the server log the not-started page shows, in user-perceived characters.
inline constexpr std::size_t logTailCharacters = 4000;

// The end of the server log as the not-started page shows it: its last logTailCharacters
// characters from byte `from` on (where the log ended when the child started, so earlier
// runs' lines stay out), or "(no log)" when the file cannot be read or that part is not
// UTF-8. A log now shorter than `from` was replaced meanwhile and is read whole.
std::string logTail(const std::string& path, std::uintmax_t from = 0);

// The last `count` user-perceived characters of valid UTF-8 `text` (all of it when shorter).
std::string_view lastCharacters(std::string_view text, std::size_t count);

}  // namespace tarnwick
