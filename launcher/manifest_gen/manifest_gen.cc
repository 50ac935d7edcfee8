// Build step: hashes the packaged resource tree and writes the C++ source of the manifest
// table compiled into the executable.
//
//   tarnwick_manifest_gen <resource folder> <output .cc> [--empty]
//
// The table lists the files the bundle check relies on: the front end, the version and
// manifest files, the tool, the server's Gemfiles, config.ru and its own tool, and every
// Ruby file the check's walk of the server tree examines. A named file that is missing is a
// build error. With --empty the table is empty, which turns the check off.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "launcher/manifest_gen/manifest_table.h"

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

// Writes only when the text changed, so an unchanged tree does not recompile the table.
bool writeIfChanged(const fs::path& path, const std::string& text) {
    if (const auto old = readFile(path); old && *old == text) return true;
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::string(argv[3]) != "--empty")) {
        std::cerr << "usage: tarnwick_manifest_gen <resource folder> <output .cc> [--empty]\n";
        return 2;
    }
    const std::string resources = argv[1];
    const fs::path output = argv[2];
    const bool empty = argc == 4;

    std::map<std::string, std::string> manifest;
    if (!empty) {
        std::string error;
        auto collected = tarnwick::collectManifest(resources, error);
        if (!collected) {
            std::istringstream lines(error);
            for (std::string line; std::getline(lines, line);) {
                std::cerr << "tarnwick_manifest_gen: " << line << "\n";
            }
            return 1;
        }
        manifest = std::move(*collected);
    }

    const auto source = tarnwick::manifestSource(manifest);
    if (!source) {
        std::cerr << "tarnwick_manifest_gen: the packaged paths pass 4 GiB together, too long for one table\n";
        return 1;
    }
    if (!writeIfChanged(output, *source)) {
        std::cerr << "tarnwick_manifest_gen: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
