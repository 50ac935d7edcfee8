#pragma once
// Unpacking a release archive: a .tar.xz or .tar.gz holding one top-level Tarnwick.app,
// read with libarchive from an open descriptor (the one the download was written through,
// so what is unpacked is what was hashed).
//
// Only regular files, folders and symbolic links that stay inside the new Tarnwick.app are
// written. Absolute names, ".." anywhere, hard links, devices, FIFOs, sockets, a second
// entry of one name, an entry written through a symbolic link, and anything outside
// Tarnwick.app refuse the whole archive. Owners are never kept, nor set-id or sticky bits.

#include <optional>
#include <string>

namespace tarnwick::update {

inline constexpr const char* bundleFolderName = "Tarnwick.app";

// Unpacks the archive read from `fd` (from its start) into `destination`, an empty folder,
// which then holds Tarnwick.app. Nothing on success, else the reason; on failure whatever
// was written stays in `destination` for its owner to remove.
std::optional<std::string> unpackRelease(int fd, const std::string& destination);

}  // namespace tarnwick::update
