#pragma once
// What the manifest generator does, as functions: collect the digests of a resource tree,
// and write them as the C++ source of the table compiled into the executable. The build step
// is a thin command around these, and the fuzz targets drive them on trees of their own.

#include <map>
#include <optional>
#include <string>

namespace tarnwick {

// Bundle-relative path to lower-case hexadecimal SHA-256 digest of every file the bundle
// check relies on: the required files, everything under app/dist/assets, and every Ruby file
// the check's walk of the server tree examines. Nothing, with the reason in `error`, when a
// required file is missing or a listed file cannot be read (one line for each problem).
std::optional<std::map<std::string, std::string>> collectManifest(const std::string& resources,
                                                                  std::string& error);

// The C++ source that defines bundledManifestTable() with exactly these rows. Nothing when
// a digest is not 64 characters or the keys together outgrow 32-bit offsets.
std::optional<std::string> manifestSource(const std::map<std::string, std::string>& manifest);

}  // namespace tarnwick
