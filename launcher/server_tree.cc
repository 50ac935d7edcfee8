#include "launcher/server_tree.h"

#include <filesystem>
#include <system_error>

namespace tarnwick {

namespace fs = std::filesystem;

bool ignoredInServerTree(std::string_view rel) {
    return rel.starts_with(".") || rel.find("/.") != std::string_view::npos ||
           rel.starts_with("tmp/") || rel.starts_with("log/") || !rel.ends_with(".rb");
}

void forEachServerRubyFile(const std::string& root,
                           const std::function<bool(const std::string& rel)>& visit) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    const std::size_t prefix = root.size() + 1;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string& full = it->path().native();
        if (full.size() <= prefix) continue;
        std::string rel = full.substr(prefix);
        if (ignoredInServerTree(rel)) continue;
        // The entry's own type comes from the directory listing; only links cost a stat.
        std::error_code statError;
        if (!it->exists(statError) || statError) continue;
        if (it->is_directory(statError) || statError) continue;
        if (!visit(rel)) return;
    }
}

}  // namespace tarnwick
