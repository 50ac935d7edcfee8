#include "launcher/command_shim.h"

#include <sys/stat.h>
#include <unistd.h>

#include "launcher/environment.h"
#include "launcher/private_files.h"
#include "platform/host.h"

namespace tarnwick {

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
    // A data folder of another user's is theirs to fill: a shim written there would run
    // whatever they put beside it.
    struct stat home {};
    if (::stat(e.home.c_str(), &home) == 0 && home.st_uid != ::geteuid()) {
        platform::host().systemLog("Tarnwick: the data folder " + e.home +
                                   " belongs to another user; the command shim is not written");
        return;
    }
    const std::string folder = e.home + "/bin";
    // The folder the user puts on PATH: whoever may write to it may replace the shim, and
    // the next "tarnwick" the user types runs their program.
    const FolderState bin = makePrivateFolder(folder, ExistingFolder::DropOthersWrite);
    if (bin.ready && !bin.ownedByUser) {
        platform::host().systemLog("Tarnwick: " + folder + " belongs to another user; the command shim is not written");
        return;
    }
    if (bin.changed && bin.othersCouldWrite) {
        platform::host().systemLog("Tarnwick: other users could write to " + folder +
                                   "; that permission is removed");
    }

    const std::string& target = e.executablePath.empty() ? e.cli : e.executablePath;
    // The shim's mode is set on the temporary file's descriptor before the rename, so it is
    // never there without it and nothing reached by a name is changed.
    replaceFile(folder + "/tarnwick", shimText(e.home, target), 0755);
}

}  // namespace tarnwick
