#include "platform/gtk/gtk_tray_pictures.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tarnwick::platform::gtk {

namespace {

void addPixels(GVariantBuilder& list, int width, int height, const std::vector<guchar>& argb) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
}

// Cairo keeps premultiplied pixels in the machine's word order; hosts want straight ARGB,
// most significant byte first.
std::vector<guchar> argbOf(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::vector<guchar> argb;
    argb.reserve(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = row[x];
            const guchar a = p >> 24;
            auto unmultiply = [a](std::uint32_t c) -> guchar {
                return a == 0 ? 0 : static_cast<guchar>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
            };
            argb.insert(argb.end(), {a, unmultiply((p >> 16) & 0xFF), unmultiply((p >> 8) & 0xFF), unmultiply(p & 0xFF)});
        }
    }
    return argb;
}

// A rectangle with round ends (a disc when it is as wide as it is tall).
void pill(cairo_t* cr, double x, double y, double width, double height) {
    const double r = height / 2;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + width - r, y + r, r, -G_PI / 2, G_PI / 2);
    cairo_arc(cr, x + r, y + r, r, G_PI / 2, 3 * G_PI / 2);
    cairo_close_path(cr);
}

void drawCount(cairo_t* cr, int size, const std::string& count) {
    // The disc takes the top right, where the picture's round mark is; two characters get
    // a pill reaching further left. A light rim parts it from the picture and from a panel
    // of its own red.
    const double rim = std::max(1.0, size / 16.0);
    const double height = std::round(size * 0.66);
    const double width = count.size() > 1 ? size : height;
    const double x = size - width;
    pill(cr, x, 0, width, height);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    pill(cr, x + rim, rim, width - 2 * rim, height - 2 * rim);
    cairo_set_source_rgb(cr, 0.753, 0.110, 0.157);
    cairo_fill(cr);

    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, height);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, count.c_str(), &extents);
    // As large as fits inside the rim: the digits' own height decides, not the font's.
    const double roomX = width - 2 * rim - (count.size() > 1 ? height * 0.3 : rim * 2);
    const double roomY = (height - 2 * rim) * 0.72;
    const double scale = std::min(roomX / std::max(1.0, extents.width), roomY / std::max(1.0, extents.height));
    cairo_set_font_size(cr, height * scale);
    cairo_text_extents(cr, count.c_str(), &extents);
    cairo_move_to(cr, x + width / 2 - extents.width / 2 - extents.x_bearing,
                  height / 2 - extents.height / 2 - extents.y_bearing);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_show_text(cr, count.c_str());
}

}  // namespace

GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* pixmapsOf(const std::string& dir, const char* icon) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (icon) {
        for (int size : {22, 32, 48}) {
            std::string file = dir + "/" + icon + "-" + std::to_string(size) + ".png";
            g_autoptr(GdkPixbuf) loaded = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
            if (!loaded) continue;
            g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
            if (!pixbuf || gdk_pixbuf_get_n_channels(pixbuf) != 4) continue;
            const int width = gdk_pixbuf_get_width(pixbuf);
            const int height = gdk_pixbuf_get_height(pixbuf);
            const int stride = gdk_pixbuf_get_rowstride(pixbuf);
            const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
            std::vector<guchar> argb;
            argb.reserve(static_cast<size_t>(width) * height * 4);
            for (int y = 0; y < height; ++y) {
                const guchar* row = pixels + static_cast<size_t>(y) * stride;
                for (int x = 0; x < width; ++x) {
                    const guchar* p = row + x * 4;
                    argb.insert(argb.end(), {p[3], p[0], p[1], p[2]});
                }
            }
            addPixels(list, width, height, argb);
        }
    }
    return g_variant_ref_sink(g_variant_builder_end(&list));
}

GVariant* countPixmaps(const std::string& dir, const char* icon, const std::string& count) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    for (int size : kCountPictureSizes) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(surface);
        // The picture's shape as a mask, filled with a grey that keeps its contrast on a
        // light panel and a dark one alike (a pixmap is not recoloured by the host). The
        // shape comes from the bundle's rendering at this size: reading the SVG itself
        // would bring an SVG renderer into the process for the rest of its run.
        if (icon) {
            const std::string file = dir + "/" + icon + "-" + std::to_string(size) + ".png";
            g_autoptr(GdkPixbuf) shape = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
            if (shape) {
                cairo_push_group(cr);
                gdk_cairo_set_source_pixbuf(cr, shape, 0, 0);
                cairo_paint(cr);
                cairo_pattern_t* mask = cairo_pop_group(cr);
                cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
                cairo_mask(cr, mask);
                cairo_pattern_destroy(mask);
            }
        }
        if (!count.empty()) drawCount(cr, size, count);
        cairo_destroy(cr);
        addPixels(list, size, size, argbOf(surface));
        cairo_surface_destroy(surface);
    }
    return g_variant_ref_sink(g_variant_builder_end(&list));
}

}  // namespace tarnwick::platform::gtk
