// The bundle check and the manifest generator on trees the fuzzer lays out: files, folders,
// links and pipes with names, places and contents of its choosing.
//
// Properties beyond "no crash":
// - a tree that holds the required files always yields a manifest, or a reason when some
//   listed entry cannot be read as a file; it never hangs;
// - the generated C++ arrays read back to exactly the collected rows, whatever bytes the
//   names hold;
// - the tree the manifest was made from passes the check;
// - one changed byte in a listed file, a deleted listed file, or one added Ruby file where
//   the walk looks never passes, and the reason names a file that really is changed, gone
//   or unlisted.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "launcher/bundle_integrity.h"
#include "launcher/manifest_gen/manifest_table.h"
#include "launcher/sha256.h"
#include "server/utf8.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace tarnwick {
// The check links against a table; this target passes its own manifests instead.
ManifestTable bundledManifestTable() { return {}; }
}  // namespace tarnwick

namespace {

constexpr const char* requiredFiles[] = {
    "app/VERSION",         "app/manifest.json",      "app/dist/index.html", "app/rails/Gemfile",
    "app/rails/Gemfile.lock", "app/rails/config.ru", "app/rails/bin/tarnwick", "bin/tarnwick",
};

// Folders the fuzzer puts entries into: walked ones, ignored ones, and ones outside the walk.
constexpr const char* places[] = {
    "app/rails",        "app/rails/lib",     "app/rails/app/models", "app/rails/tmp",
    "app/rails/log",    "app/rails/.cache",  "app/rails/vendor/tmp", "app/rails/lib/deep/er",
    "app/dist/assets",  "app/dist/assets/x", "app/dist",             "",
};

// Reads a generated C++ string literal back: the generator writes printable characters as
// they are, a quote or backslash behind a backslash, anything else as three octal digits.
std::optional<std::string> readLiteral(std::string_view source, std::size_t& i) {
    if (i >= source.size() || source[i] != '"') return std::nullopt;
    std::string out;
    for (++i; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '"') {
            ++i;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= source.size()) return std::nullopt;
        if (source[i] == '"' || source[i] == '\\') {
            out += source[i];
            continue;
        }
        if (i + 2 >= source.size()) return std::nullopt;
        int value = 0;
        for (int k = 0; k < 3; ++k) {
            const char d = source[i + k];
            if (d < '0' || d > '7') return std::nullopt;
            value = value * 8 + (d - '0');
        }
        if (value > 255) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return std::nullopt;
}

// One array of the generated table: the literals after `head`, one a line, read as the
// compiler joins them.
std::optional<std::string> readJoined(std::string_view source, std::string_view head) {
    std::size_t i = source.find(head);
    if (i == std::string_view::npos) return std::nullopt;
    i += head.size();
    std::string joined;
    while (source.substr(i, 5) == "    \"") {
        i += 4;
        auto literal = readLiteral(source, i);
        if (!literal || source.substr(i, 1) != "\n") return std::nullopt;
        joined += *literal;
        ++i;
    }
    if (source.substr(i, 6) != "    ;\n") return std::nullopt;
    return joined;
}

// The offsets array of the generated table.
std::optional<std::vector<std::uint64_t>> readOffsets(std::string_view source) {
    const std::string_view head = "const std::uint32_t offsets[] = {";
    std::size_t i = source.find(head);
    if (i == std::string_view::npos) return std::nullopt;
    i += head.size();
    const std::size_t end = source.find("\n};", i);
    if (end == std::string_view::npos) return std::nullopt;
    std::vector<std::uint64_t> offsets;
    while (i < end) {
        while (i < end && (source[i] == ' ' || source[i] == '\n')) ++i;
        if (i == end) break;
        std::uint64_t value = 0;
        const std::size_t start = i;
        while (i < end && source[i] >= '0' && source[i] <= '9') value = value * 10 + (source[i++] - '0');
        if (i == start || i == end || source[i] != ',') return std::nullopt;
        ++i;
        offsets.push_back(value);
    }
    return offsets;
}

// The rows of a generated table, as the compiler would see them: row i is the keys from
// offsets[i] to offsets[i + 1] with the i-th 64 digits. An empty table has no arrays.
std::optional<std::map<std::string, std::string>> readTable(std::string_view source) {
    std::map<std::string, std::string> rows;
    if (source.find("ManifestTable bundledManifestTable() { return {}; }") != std::string_view::npos) return rows;
    const auto keys = readJoined(source, "const char keys[] =\n");
    const auto digests = readJoined(source, "const char digests[] =\n");
    const auto offsets = readOffsets(source);
    if (!keys || !digests || !offsets || offsets->size() < 2 || offsets->front() != 0) return std::nullopt;
    const std::size_t count = offsets->size() - 1;
    if (digests->size() != count * 64 || offsets->back() != keys->size()) return std::nullopt;
    for (std::size_t n = 0; n < count; ++n) {
        const auto from = (*offsets)[n], to = (*offsets)[n + 1];
        if (to < from) return std::nullopt;
        if (!rows.emplace(keys->substr(from, to - from), digests->substr(n * 64, 64)).second) return std::nullopt;
    }
    return rows;
}

// A name of the fuzzer's choosing that is one path component.
std::string componentName(FuzzedDataProvider& in) {
    std::string name = in.ConsumeRandomLengthString(24);
    for (char& c : name) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "n";
    if (in.ConsumeBool()) name += ".rb";
    return name;
}

std::optional<std::string> digestOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto bytes = tarnwick::fuzz::readBytes(path);
    if (!bytes) return std::nullopt;
    return sha256Hex(*bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    tarnwick::fuzz::ScratchFolder scratch;
    const std::string resources = scratch.path() + "/Resources";
    std::error_code ec;

    for (const char* place : places) fs::create_directories(resources + "/" + place, ec);
    for (const char* file : requiredFiles) {
        fs::create_directories(fs::path(resources + "/" + file).parent_path(), ec);
        tarnwick::fuzz::writeFile(resources + "/" + file, in.ConsumeRandomLengthString(64));
    }

    bool pipePlanted = false;
    std::vector<std::string> made;
    const int entries = in.ConsumeIntegralInRange(0, 16);
    for (int n = 0; n < entries && in.remaining_bytes() > 0; ++n) {
        const std::string place = places[in.ConsumeIntegralInRange<std::size_t>(0, std::size(places) - 1)];
        const std::string rel = (place.empty() ? "" : place + "/") + componentName(in);
        const std::string path = resources + "/" + rel;
        if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) continue;
        switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0:
            tarnwick::fuzz::writeFile(path, in.ConsumeRandomLengthString(256));
            break;
        case 1:
            fs::create_directory(path, ec);
            break;
        case 2:  // a link to a file made earlier, or to a required one
            if (!made.empty() && in.ConsumeBool()) {
                fs::create_symlink(resources + "/" + made[in.ConsumeIntegralInRange<std::size_t>(0, made.size() - 1)], path, ec);
            } else {
                fs::create_symlink(resources + "/app/VERSION", path, ec);
            }
            break;
        case 3:  // a link to a folder, which the walk does not follow
            fs::create_symlink(resources + "/app/rails/lib", path, ec);
            break;
        case 4:
            fs::create_symlink(resources + "/gone", path, ec);
            break;
        case 5:
            if (::mkfifo(path.c_str(), 0600) == 0) pipePlanted = true;
            break;
        }
        made.push_back(rel);
    }

    std::string error;
    const auto manifest = collectManifest(resources, error);
    if (!manifest) {
        // Only something that cannot be read as a file keeps a manifest from being made.
        FUZZ_CHECK(pipePlanted);
        FUZZ_CHECK(error.starts_with("cannot read "));
        return 0;
    }

    const auto source = manifestSource(*manifest);
    FUZZ_CHECK(source.has_value());
    const auto table = readTable(*source);
    FUZZ_CHECK(table.has_value());
    FUZZ_CHECK(*table == *manifest);

    const ManifestRows rows(*manifest);
    const Manifest view = rows.manifest();
    const auto clean = verifyBundleIntegrity(resources, view);
    if (clean) std::fprintf(stderr, "reason: %s\n", clean->c_str());
    FUZZ_CHECK(!clean.has_value());

    std::vector<std::string> keys;
    for (const auto& [key, digest] : *manifest) keys.push_back(key);
    const std::string victim = keys[in.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)];
    const std::string victimPath = resources + "/" + victim;

    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
        auto bytes = tarnwick::fuzz::readBytes(victimPath);
        FUZZ_CHECK(bytes.has_value());
        if (bytes->empty()) {
            *bytes = std::string(1, static_cast<char>(in.ConsumeIntegral<std::uint8_t>()));
        } else {
            const auto at = in.ConsumeIntegralInRange<std::size_t>(0, bytes->size() - 1);
            (*bytes)[at] = static_cast<char>((*bytes)[at] ^ in.ConsumeIntegralInRange<std::uint8_t>(1, 255));
        }
        FUZZ_CHECK(tarnwick::fuzz::writeFile(victimPath, *bytes));
        const auto reason = verifyBundleIntegrity(resources, view);
        FUZZ_CHECK(reason.has_value());
        FUZZ_CHECK(reason->starts_with("modified file: "));
        const std::string named = reason->substr(15);
        FUZZ_CHECK(manifest->contains(named));
        FUZZ_CHECK(digestOf(resources + "/" + named) != manifest->at(named));
        break;
    }
    case 1: {
        fs::remove(victimPath, ec);
        FUZZ_CHECK(!ec);
        const auto reason = verifyBundleIntegrity(resources, view);
        FUZZ_CHECK(reason.has_value());
        FUZZ_CHECK(reason->starts_with("missing file: "));
        const std::string named = reason->substr(14);
        FUZZ_CHECK(manifest->contains(named));
        FUZZ_CHECK(!digestOf(resources + "/" + named).has_value());
        break;
    }
    case 2: {
        std::string added = "app/rails/lib/added";
        while (manifest->contains(added + ".rb") || fs::symlink_status(resources + "/" + added + ".rb", ec).type() != fs::file_type::not_found) added += "_";
        added += ".rb";
        FUZZ_CHECK(tarnwick::fuzz::writeFile(resources + "/" + added, "puts 1\n"));
        const auto reason = verifyBundleIntegrity(resources, view);
        FUZZ_CHECK(reason.has_value());
        FUZZ_CHECK(*reason == "unexpected file: " + added);
        break;
    }
    }
    return 0;
}
