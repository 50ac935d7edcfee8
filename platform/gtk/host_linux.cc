/*
 * Answers the program's questions about its machine and installation: where its bundle lies, what
 * its property list says, which folders to use, who runs it and who listens on a port. Lookups in
 * its own bundle start from the executable's path, so an overridden path moves the resources and
 * the property list with it. Environment values come in as a map and are not read from the
 * process. A missing piece shows as nullopt, an empty string or a default BundleInfo, which
 * callers have to expect.
 */
#include "platform/gtk/host_linux.h"

#include "platform/gtk/listeners_linux.h"

#include <plist/plist.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

// "/" becomes "", so appending "/Tarnwick" to the result does not double the separator.
std::string withoutTrailingSeparators(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

std::optional<std::string> plistString(plist_t dict, const char* key) {
    // The dictionary owns `node`, so it is not freed here. A missing key and a value of another
    // type both give nullopt.
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    // By pointer and length: the copying getter asserts that the value holds no NUL, and a
    // property list may well hold one, which would abort the program at launch.
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (!value) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(length));
}

// Contents/MacOS/<executable> -> Contents.
std::optional<fs::path> contentsFolder(const std::optional<std::string>& executable) {
    if (!executable) return std::nullopt;
    // The folding is done on the text alone, without following links:
    // "/opt/t/Contents/MacOS/tarnwick" gives "/opt/t/Contents/".
    return (fs::path(*executable).parent_path() / "..").lexically_normal();
}

}  // namespace

BundleInfo bundleInfoFromPlist(std::string_view bytes) {
    BundleInfo info;
    // The parser takes a 32-bit length; a larger size would be cut short by the cast below.
    if (bytes.empty() || bytes.size() > UINT32_MAX) return info;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return info;
    // Frees the tree on every return from here on. The strings put into `info` are copies, so they
    // outlive it.
    const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return info;
    info.shortVersion = plistString(root, "CFBundleShortVersionString");
    info.identifier = plistString(root, "CFBundleIdentifier");
    // Only presence counts: the updater reads the key's value itself.
    info.hasUpdateKey = plist_dict_get_item(root, "TarnwickUpdatePublicKey") != nullptr;
    // A key whose value is not a string leaves this empty although hasUpdateKey is true.
    info.updatePublicKey = plistString(root, "TarnwickUpdatePublicKey");
    info.updateFeedUrl = plistString(root, "TarnwickUpdateFeedURL");
    return info;
}

std::string xdgBaseDir(const std::map<std::string, std::string>& env, const std::string& variable,
                       const std::string& userHome, std::string_view fallback) {
    // Relative values are to be ignored, as the base-directory rules say.
    if (const auto it = env.find(variable); it != env.end() && it->second.starts_with("/")) {
        // "/data/" gives "/data", while "data" is relative and falls through to the home folder.
        const std::string base = withoutTrailingSeparators(it->second);
        return base;
    }
    return userHome + std::string(fallback);
}

std::optional<std::string> machineIdFromFile(std::string_view contents) {
    // Only the ends are trimmed: "ab12" with a final newline gives "ab12", and a file of blanks
    // gives nullopt.
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!contents.empty() && isSpace(contents.front())) contents.remove_prefix(1);
    while (!contents.empty() && isSpace(contents.back())) contents.remove_suffix(1);
    if (contents.empty()) return std::nullopt;
    return std::string(contents);
}

std::optional<std::string> LinuxHost::executablePath() const {
    if (executableOverride_) return executableOverride_;
    std::error_code ec;
    const fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path.string();
}

std::optional<std::string> LinuxHost::resourcesPath() const {
    const auto contents = contentsFolder(executablePath());
    if (!contents) return std::nullopt;
    const fs::path resources = (*contents / "Resources").lexically_normal();
    std::error_code ec;
    // A relative executable path cannot yield a resources folder, and the folder has to exist.
    // With `ec`, a failed check reads as "no folder" instead of throwing.
    if (!resources.is_absolute() || !fs::is_directory(resources, ec)) return std::nullopt;
    return withoutTrailingSeparators(resources.string());
}

BundleInfo LinuxHost::bundleInfo() const {
    const auto contents = contentsFolder(executablePath());
    if (!contents) return {};
    const auto bytes = readSmallFile((*contents / "Info.plist").string());
    if (!bytes) return {};
    return bundleInfoFromPlist(*bytes);
}

BundleInfo LinuxHost::bundleInfoAt(const std::string& contentsFolder) const {
    // `contentsFolder` is the argument here and hides the helper of the same name.
    const auto bytes = readSmallFile((fs::path(contentsFolder) / "Info.plist").string());
    if (!bytes) return {};
    return bundleInfoFromPlist(*bytes);
}

std::string LinuxHost::userHome(const std::map<std::string, std::string>& env) const {
    // An empty HOME counts as unset. The password database is asked next, and if that has no
    // answer either, the result is an empty string.
    if (const auto it = env.find("HOME"); it != env.end() && !it->second.empty()) {
        return withoutTrailingSeparators(it->second);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 for no fixed limit, so a size of 16384 stands in. The strings in
    // `entry` point into this buffer, which is why the result is copied out before it goes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
        return withoutTrailingSeparators(found->pw_dir);
    }
    return {};
}

std::string LinuxHost::defaultDataDir(const std::map<std::string, std::string>& env,
                                      const std::string& userHome) const {
    return xdgBaseDir(env, "XDG_DATA_HOME", userHome, "/.local/share") + "/Tarnwick";
}

std::string LinuxHost::defaultLogDir(const std::map<std::string, std::string>& env,
                                     const std::string& userHome) const {
    return xdgBaseDir(env, "XDG_STATE_HOME", userHome, "/.local/state") + "/Tarnwick";
}

std::optional<std::string> LinuxHost::hardwareId() const {
    const auto contents = readSmallFile("/etc/machine-id");
    if (!contents) return std::nullopt;
    return machineIdFromFile(*contents);
}

std::string LinuxHost::hostName() const {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so the last one stays zero and the name is
    // terminated even if it was cut.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

void LinuxHost::systemLog(std::string_view line) const {
    const std::string text(line);
    ::syslog(LOG_USER | LOG_NOTICE, "%s", text.c_str());
}

TcpListeners LinuxHost::tcpListeners(std::uint16_t port) const { return readTcpListeners(port); }

std::vector<SocketHolder> LinuxHost::socketHolders(std::uint64_t inode) const { return findSocketHolders(inode); }

std::unique_ptr<ListenerWatch> LinuxHost::watchListenerCloses(
    std::uint16_t port, std::function<void()> closed, std::function<void(const ClosedListener&)> urgent) const {
    return watchTcpListenerCloses(port, std::move(closed), std::move(urgent));
}

// The effective id: it is the one the kernel records as the owner of the sockets this
// program and its server child create.
std::optional<std::uint32_t> LinuxHost::userId() const { return static_cast<std::uint32_t>(::geteuid()); }

std::optional<std::string> LinuxHost::accountName(std::uint32_t uid) const {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown id is not an error to getpwuid_r: it returns 0 with `found` null, so both are
    // checked.
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_name || !*found->pw_name) {
        return std::nullopt;
    }
    return std::string(found->pw_name);
}

Host& nativeHost() {
    // Built on the first call and kept until exit, so the reference stays valid.
    static LinuxHost host;
    return host;
}

}  // namespace tarnwick::platform
