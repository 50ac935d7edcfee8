#pragma once
// Shared by the fuzz targets: a property check that stops the run where it fails, and
// scratch folders on a memory-backed file system when there is one, so a target that writes
// files runs thousands of times a second.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::fuzz {

// A violated property is a finding like a crash: libFuzzer saves the input that led here.
[[noreturn]] inline void violated(const char* what, const char* file, int line) {
    std::fprintf(stderr, "property violated at %s:%d: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                     \
    do {                                                                          \
        if (!(condition)) ::tarnwick::fuzz::violated(#condition, __FILE__, __LINE__); \
    } while (0)

// A fresh folder, removed with everything in it when the object goes away.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes `bytes` to `path`, replacing it; false when that fails.
bool writeFile(const std::string& path, std::string_view bytes);

}  // namespace tarnwick::fuzz

namespace tarnwick::fuzz {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readBytes(const std::string& path);

}  // namespace tarnwick::fuzz
