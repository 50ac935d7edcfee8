/*
 * Gives a test its own folder and small helpers to fill and inspect it. The constructor makes the
 * folder and fixes its resolved path, on which the other methods build. The destructor removes the
 * tree, so the object must outlive all use of its files.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tarnwick::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tarnwick-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and pattern then holds the real name.
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    // Resolved, so paths compare equal to what a program finds through /proc.
    path_ = fs::canonical(pattern).string();
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& relative, const std::string& bytes) const {
    const fs::path p = fs::path(path_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void TempDir::writeExecutable(const std::string& relative, const std::string& bytes) const {
    write(relative, bytes);
    ::chmod((fs::path(path_) / relative).c_str(), 0755);
}

std::optional<std::string> TempDir::read(const std::string& relative) const {
    std::ifstream in(fs::path(path_) / relative, std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty one gives an empty string.
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> TempDir::list(const std::string& relative) const {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened sets ec and yields no entries, so the list comes back empty.
    for (const auto& e : fs::directory_iterator(fs::path(path_) / relative, ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tarnwick::test
