#include "panel_tint.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "x_connection.h"

namespace kadorina {

namespace {

xcb_atom_t intern(XConnection& conn, const std::string& name) {
    const auto r = conn.reply(
        xcb_intern_atom(conn.raw(), 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        xcb_intern_atom_reply);
    return r ? r.reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The number of the connection's screen, which names the tray selection.
int screenNumber(XConnection& conn) {
    int n = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(conn.raw())); it.rem > 0;
         xcb_screen_next(&it), ++n) {
        if (it.data->root == conn.root()) {
            return n;
        }
    }
    return 0;
}

const xcb_visualtype_t* rootVisual(const xcb_screen_t& screen) {
    for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == screen.root_visual) {
                return v.data;
            }
        }
    }
    return nullptr;
}

// One colour channel of a TrueColor pixel, scaled to 0...255.
int channel(std::uint32_t pixel, std::uint32_t mask) {
    if (mask == 0) {
        return 0;
    }
    const int shift = std::countr_zero(mask);
    const std::uint32_t max = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255U / max);
}

}  // namespace

PanelTint::PanelTint(XConnection& conn) : conn_(conn) {
    selection_ = intern(conn_, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber(conn_)));
    colors_ = intern(conn_, "_NET_SYSTEM_TRAY_COLORS");
}

xcb_window_t PanelTint::trayWindow() {
    if (selection_ == XCB_ATOM_NONE) {
        return XCB_WINDOW_NONE;
    }
    const auto r = conn_.reply(xcb_get_selection_owner(conn_.raw(), selection_),
                               xcb_get_selection_owner_reply);
    return r ? r.reply->owner : xcb_window_t{XCB_WINDOW_NONE};
}

std::optional<QColor> PanelTint::tint() {
    const xcb_window_t tray = trayWindow();
    if (tray == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    if (colors_ != XCB_ATOM_NONE) {
        // Twelve CARDINALs: foreground, error, warning and success colours,
        // 16 bits per channel.
        const auto r =
            conn_.reply(xcb_get_property(conn_.raw(), 0, tray, colors_, XCB_ATOM_CARDINAL, 0, 12),
                        xcb_get_property_reply);
        if (r && r.reply->format == 32 && xcb_get_property_value_length(r.reply.get()) >= 12) {
            const auto* v =
                static_cast<const std::uint32_t*>(xcb_get_property_value(r.reply.get()));
            const auto c = [](std::uint32_t x) { return static_cast<int>((x & 0xFFFF) >> 8); };
            return QColor(c(v[0]), c(v[1]), c(v[2]));
        }
    }
    const auto background = sampledBackground(tray);
    if (!background) {
        return std::nullopt;
    }
    // Relative luminance (sRGB weights, without linearising: close enough to
    // choose between black and white).
    const double y =
        0.2126 * background->redF() + 0.7152 * background->greenF() + 0.0722 * background->blueF();
    return y < 0.5 ? QColor(Qt::white) : QColor(Qt::black);
}

std::optional<QColor> PanelTint::sampledBackground(xcb_window_t tray) {
    xcb_connection_t* c = conn_.raw();
    const auto at = conn_.reply(xcb_translate_coordinates(c, tray, conn_.root(), 0, 0),
                                xcb_translate_coordinates_reply);
    if (!at) {
        return std::nullopt;
    }
    const xcb_screen_t& screen = conn_.screen();
    const int x = at.reply->dst_x;
    const int y = at.reply->dst_y;
    if (x < 0 || y < 0 || x >= screen.width_in_pixels || y >= screen.height_in_pixels) {
        return std::nullopt;
    }
    const xcb_visualtype_t* visual = rootVisual(screen);
    if (visual == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) {
        return std::nullopt;
    }
    const auto image = conn_.reply(
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn_.root(), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 1, 1, ~0U),
        xcb_get_image_reply);
    if (!image) {
        return std::nullopt;
    }
    const int length = xcb_get_image_data_length(image.reply.get());
    const std::uint8_t* data = xcb_get_image_data(image.reply.get());
    if (length <= 0 || data == nullptr) {
        return std::nullopt;
    }
    const bool lsbFirst = xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    // The pixel's own size, not the scanline's (which is padded).
    int bytes = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c)); f.rem > 0;
         xcb_format_next(&f)) {
        if (f.data->depth == image.reply->depth) {
            bytes = f.data->bits_per_pixel / 8;
        }
    }
    if (bytes <= 0 || bytes > 4 || bytes > length) {
        return std::nullopt;
    }
    std::uint32_t pixel = 0;
    for (int i = 0; i < bytes; ++i) {
        const std::uint32_t b = data[i];
        pixel |= lsbFirst ? b << (8 * i) : b << (8 * (bytes - 1 - i));
    }
    return QColor(channel(pixel, visual->red_mask), channel(pixel, visual->green_mask),
                  channel(pixel, visual->blue_mask));
}

}  // namespace kadorina
