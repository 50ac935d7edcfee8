#include "launcher/command_shim.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "launcher/environment.h"

namespace tarnwick {

namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes a temporary file beside `path` and renames it over `path`, so a shell that runs
// the shim meanwhile sees the old text or the new one, never half of it.
void replaceAtomically(const std::string& path, std::string_view bytes) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return;
    // The final mode before the rename, so the shim is never there without it.
    bool ok = ::fchmod(fd, 0755) == 0;
    ok = writeAll(fd, bytes) && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace

std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string shimText(std::string_view home, std::string_view target) {
    std::string text =
        "#!/bin/sh\n"
        "# Written by Tarnwick.app on every launch. Runs the tarnwick command inside the app, "
        "wherever it is.\n";
    // Inside "${TARNWICK_HOME:-...}" the shell still expands $, backquotes and backslashes,
    // and a brace or a double quote ends the word early, so a folder named with any of them
    // would be run rather than handed over. Such a name goes in single quotes instead, as
    // its own assignment; ordinary names keep the short form.
    if (home.find_first_of("\\\"$`}'\n") == std::string_view::npos) {
        text += "export TARNWICK_HOME=\"${TARNWICK_HOME:-";
        text += home;
        text += "}\"\n";
    } else {
        text += "[ -n \"$TARNWICK_HOME\" ] || TARNWICK_HOME=";
        text += shellQuote(home);
        text += "; export TARNWICK_HOME\n";
    }
    text +=
        "export TARNWICK_DESKTOP=1\n"
        "export TARNWICK_CLI=1\n"
        "exec ";
    text += shellQuote(target);
    text += " \"$@\"\n";
    return text;
}

void writeShim() {
    const Environment& e = record();
    const std::string folder = e.home + "/bin";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);

    const std::string& target = e.executablePath.empty() ? e.cli : e.executablePath;
    const std::string path = folder + "/tarnwick";
    replaceAtomically(path, shimText(e.home, target));
    ::chmod(path.c_str(), 0755);
}

}  // namespace tarnwick
