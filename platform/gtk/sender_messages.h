#pragma once
// The messages between the web-process extension (sender_extension.cc) and the UI process
// (gtk_sender.cc) that carry a page's script message together with the address of the
// frame that posted it, and the switch of the guard on the server's port. Both sides are built from this one header, so they always agree.

namespace tarnwick::platform::gtk::sender {

// Web process to UI process, parameters "(ss)": the posted value as JSON text, and the
// address of the posting frame's document ("" when the extension cannot name it).
inline constexpr const char* kPost = "tarnwick-sender.post";
inline constexpr const char* kPostType = "(ss)";

// The UI process's answer, parameters "(bss)": whether it is an error, the value as JSON
// text ("" for no value), the error text.
inline constexpr const char* kReply = "tarnwick-sender.reply";
inline constexpr const char* kReplyType = "(bss)";

// The initialisation data handed to the extension, type "(asqb)": the names of the script
// message handlers whose posts it carries, the server's port (0 for none), and whether the
// pages may send requests to that port when the process starts.
inline constexpr const char* kInitType = "(asqb)";

// UI process to a page, parameters "(b)": whether requests to the server's port are allowed
// from now on. The extension answers with a message of the same name once it applies.
inline constexpr const char* kGuard = "tarnwick-guard.allow";
inline constexpr const char* kGuardType = "(b)";

// The folder beside the desktop module (Contents/Frameworks) that holds the extension.
inline constexpr const char* kFolder = "webextensions";

}  // namespace tarnwick::platform::gtk::sender
