#pragma once
// The tray item's pictures as pixels, in the a(iiay) form StatusNotifierItem hosts read:
// ARGB32, most significant byte first, one entry per size.

#include <gio/gio.h>

#include <string>

namespace tarnwick::platform::gtk {

// The sizes the count's picture is drawn in: hosts pick the one nearest their own, and
// panels at scale 2 ask for up to 64 pixels.
inline constexpr int kCountPictureSizes[] = {16, 22, 24, 32, 48, 64};

// The bundle's renderings of `icon` (its 22, 32 and 48 pixel .png files in `dir`); empty
// for no icon. The result carries a reference of the caller's own.
GVariant* pixmapsOf(const std::string& dir, const char* icon);

// The attention picture `icon` (its .png renderings in `dir`, one per size) with `count`
// ("3", "9+") drawn into it,
// in kCountPictureSizes: the picture in a grey that reads on light and dark panels, and the
// count in light digits on a red disc that stands where the picture's round mark is, large
// enough to read at 16 pixels. The result carries a reference of the caller's own.
GVariant* countPixmaps(const std::string& dir, const char* icon, const std::string& count);

// An empty a(iiay), floating.
GVariant* emptyPixmaps();

}  // namespace tarnwick::platform::gtk
