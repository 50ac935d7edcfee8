/*
 * Gives the fuzz targets scratch folders that live as long as their object, and whole-file binary
 * reads and writes that report failure by return value.
 */
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace tarnwick::fuzz {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
    std::error_code ec;
    const char* base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
    std::string pattern = std::string(base ? base : fs::temp_directory_path().c_str()) + "/tarnwick-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so afterwards `pattern` holds the created folder's name.
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ec;
    // The error code keeps the destructor from throwing; a folder that cannot be removed stays
    // behind silently.
    fs::remove_all(path_, ec);
}

bool writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Small writes may still sit in the buffer, so flushing first lets a full disk show in the
    // result.
    return static_cast<bool>(out.flush());
}

}  // namespace tarnwick::fuzz

namespace tarnwick::fuzz {

std::optional<std::string> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace tarnwick::fuzz
