#pragma once
// Whether the machine has a GPU this user can render with, found the cheap way: by opening
// the kernel's render nodes, without loading a GL driver or asking the display server.

#include <string>

namespace tarnwick::platform::gtk {

inline constexpr const char* kRenderNodeFolder = "/dev/dri";

// True when `folder` holds a "renderD*" node that opens for reading and writing.
bool hasUsableRenderNode(const std::string& folder = kRenderNodeFolder);

}  // namespace tarnwick::platform::gtk
