#include "platform/gtk/render_nodes_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace tarnwick::platform::gtk {

bool hasUsableRenderNode(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (!std::string_view(entry->d_name).starts_with("renderD")) continue;
        // A node listed but closed to this user (no membership of its group, a container
        // without the device) is as good as none: the GL driver could not use it either.
        const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) continue;
        ::close(fd);
        found = true;
        break;
    }
    ::closedir(dir);
    return found;
}

}  // namespace tarnwick::platform::gtk
