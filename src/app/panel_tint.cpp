#include "panel_tint.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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

// Black or white, whichever stands out more against `background`: relative
// luminance with sRGB weights, without linearising (close enough to choose
// between the two).
QColor contrasting(const QColor& background) {
    const double y =
        0.2126 * background.redF() + 0.7152 * background.greenF() + 0.0722 * background.blueF();
    return y < 0.5 ? QColor(Qt::white) : QColor(Qt::black);
}

// What the screen shows in `r` (on the root, within the screen), row by row;
// empty when the server does not answer or the root's visual is not
// TrueColor.
std::vector<QRgb> rootPixels(XConnection& conn, const QRect& r) {
    xcb_connection_t* c = conn.raw();
    const xcb_screen_t& screen = conn.screen();
    const xcb_visualtype_t* visual = rootVisual(screen);
    if (r.isEmpty() || visual == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) {
        return {};
    }
    const auto image = conn.reply(
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn.root(), static_cast<std::int16_t>(r.x()),
                      static_cast<std::int16_t>(r.y()), static_cast<std::uint16_t>(r.width()),
                      static_cast<std::uint16_t>(r.height()), ~0U),
        xcb_get_image_reply);
    if (!image) {
        return {};
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    // A pixel's own size and the scanline's padding, from the server's
    // pixmap format for the image's depth.
    int bits = 0;
    int pad = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        if (f.data->depth == image.reply->depth) {
            bits = f.data->bits_per_pixel;
            pad = f.data->scanline_pad;
        }
    }
    if (bits <= 0 || bits % 8 != 0 || bits > 32 || pad <= 0) {
        return {};
    }
    const int bytes = bits / 8;
    const int stride = (r.width() * bits + pad - 1) / pad * pad / 8;
    const int length = xcb_get_image_data_length(image.reply.get());
    const std::uint8_t* data = xcb_get_image_data(image.reply.get());
    if (data == nullptr || length < stride * (r.height() - 1) + r.width() * bytes) {
        return {};
    }
    const bool lsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    std::vector<QRgb> out;
    out.reserve(static_cast<std::size_t>(r.width()) * static_cast<std::size_t>(r.height()));
    for (int y = 0; y < r.height(); ++y) {
        for (int x = 0; x < r.width(); ++x) {
            const std::uint8_t* p = data + y * stride + x * bytes;
            std::uint32_t pixel = 0;
            for (int i = 0; i < bytes; ++i) {
                const std::uint32_t b = p[i];
                pixel |= lsbFirst ? b << (8 * i) : b << (8 * (bytes - 1 - i));
            }
            out.push_back(qRgb(channel(pixel, visual->red_mask), channel(pixel, visual->green_mask),
                               channel(pixel, visual->blue_mask)));
        }
    }
    return out;
}

}  // namespace

PanelTint::PanelTint(XConnection& conn, std::uint32_t pid) : conn_(conn), pid_(pid) {
    selection_ = intern(conn_, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber(conn_)));
    colors_ = intern(conn_, "_NET_SYSTEM_TRAY_COLORS");
    wmPid_ = intern(conn_, "_NET_WM_PID");
    xembedInfo_ = intern(conn_, "_XEMBED_INFO");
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
    auto background = aroundIcon();
    if (!background) {
        background = atTrayCorner(tray);
    }
    if (!background) {
        return std::nullopt;
    }
    return contrasting(*background);
}

std::optional<PanelTint::Icon> PanelTint::icon() {
    const auto placed = locate();
    if (!placed || !known_) {
        return std::nullopt;
    }
    return Icon{known_->window, placed->frame};
}

std::optional<PanelTint::Placed> PanelTint::locate() {
    if (known_) {
        if (auto placed = place(*known_)) {
            return placed;
        }
    }
    known_ = findIcon();
    if (known_) {
        if (auto placed = place(*known_)) {
            return placed;
        }
        known_.reset();
    }
    return std::nullopt;
}

std::optional<PanelTint::Placed> PanelTint::place(const Known& known) {
    xcb_connection_t* c = conn_.raw();
    // One round trip: every request is sent before the first reply is read.
    const auto tree = xcb_query_tree(c, known.window);
    const auto attributes = xcb_get_window_attributes(c, known.window);
    const auto size = xcb_get_geometry(c, known.window);
    const auto at = xcb_translate_coordinates(c, known.window, conn_.root(), 0, 0);
    const auto panel = xcb_get_geometry(c, known.top);
    const auto treeReply = conn_.reply(tree, xcb_query_tree_reply);
    const auto attributesReply = conn_.reply(attributes, xcb_get_window_attributes_reply);
    const auto sizeReply = conn_.reply(size, xcb_get_geometry_reply);
    const auto atReply = conn_.reply(at, xcb_translate_coordinates_reply);
    const auto panelReply = conn_.reply(panel, xcb_get_geometry_reply);
    // Gone, hidden, or taken out of the tray (given back to the root when
    // the tray ended, or embedded elsewhere by a new one).
    if (!treeReply || !attributesReply || !sizeReply || !atReply || !panelReply ||
        treeReply.reply->parent != known.parent ||
        attributesReply.reply->map_state != XCB_MAP_STATE_VIEWABLE) {
        return std::nullopt;
    }
    const auto& p = *panelReply.reply;
    return Placed{QRect(atReply.reply->dst_x, atReply.reply->dst_y, sizeReply.reply->width,
                        sizeReply.reply->height),
                  QRect(p.x, p.y, p.width + 2 * p.border_width, p.height + 2 * p.border_width)};
}

std::optional<PanelTint::Known> PanelTint::findIcon() {
    if (wmPid_ == XCB_ATOM_NONE || xembedInfo_ == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    xcb_connection_t* c = conn_.raw();
    // Breadth first, a level at a time, every request of a level sent before
    // its replies are read: a round trip or two per level, not per window.
    // An embedded icon is at least two levels down (root, panel, icon).
    std::vector<Known> level{{conn_.root(), XCB_WINDOW_NONE, XCB_WINDOW_NONE}};
    for (int depth = 0; depth < 16 && !level.empty(); ++depth) {
        std::vector<xcb_query_tree_cookie_t> trees;
        trees.reserve(level.size());
        for (const Known& k : level) {
            trees.push_back(xcb_query_tree(c, k.window));
        }
        std::vector<Known> next;
        for (std::size_t i = 0; i < trees.size(); ++i) {
            const auto r = conn_.reply(trees[i], xcb_query_tree_reply);
            if (!r) {
                continue;  // gone meanwhile
            }
            const xcb_window_t* children = xcb_query_tree_children(r.reply.get());
            for (int j = 0; j < xcb_query_tree_children_length(r.reply.get()); ++j) {
                const xcb_window_t top = depth == 0 ? children[j] : level[i].top;
                next.push_back({children[j], level[i].window, top});
            }
        }
        if (depth > 0) {
            std::vector<xcb_get_property_cookie_t> pids;
            pids.reserve(next.size());
            for (const Known& k : next) {
                pids.push_back(xcb_get_property(c, 0, k.window, wmPid_, XCB_ATOM_CARDINAL, 0, 1));
            }
            std::vector<const Known*> ours;
            for (std::size_t i = 0; i < pids.size(); ++i) {
                const auto r = conn_.reply(pids[i], xcb_get_property_reply);
                if (r && r.reply->format == 32 &&
                    xcb_get_property_value_length(r.reply.get()) >= 1 &&
                    *static_cast<const std::uint32_t*>(xcb_get_property_value(r.reply.get())) ==
                        pid_) {
                    ours.push_back(&next[i]);
                }
            }
            for (const Known* k : ours) {
                const auto r = conn_.reply(
                    xcb_get_property(c, 0, k->window, xembedInfo_, XCB_GET_PROPERTY_TYPE_ANY, 0, 2),
                    xcb_get_property_reply);
                if (r && r.reply->type != XCB_ATOM_NONE) {
                    return *k;
                }
            }
        }
        level = std::move(next);
    }
    return std::nullopt;
}

std::optional<QColor> PanelTint::aroundIcon() {
    const auto placed = locate();
    if (!placed) {
        return std::nullopt;
    }
    const QRect screen(0, 0, conn_.screen().width_in_pixels, conn_.screen().height_in_pixels);
    // A ring one pixel wide around the icon, where the panel shows and the
    // icon draws nothing; only as far as the panel reaches, the screen beyond
    // it shows something else.
    const QRect ring = placed->frame.adjusted(-1, -1, 1, 1) & placed->panel & screen;
    const std::vector<QRgb> pixels = rootPixels(conn_, ring);
    if (pixels.empty()) {
        return std::nullopt;
    }
    std::map<QRgb, int> counts;
    for (int y = 0; y < ring.height(); ++y) {
        for (int x = 0; x < ring.width(); ++x) {
            if (!placed->frame.contains(ring.x() + x, ring.y() + y)) {
                ++counts[pixels[static_cast<std::size_t>(y * ring.width() + x)]];
            }
        }
    }
    if (counts.empty()) {
        // The icon fills the panel: its corners, which the round image
        // leaves to the background.
        const QRect& f = placed->frame;
        for (const QPoint corner : {f.topLeft(), f.topRight(), f.bottomLeft(), f.bottomRight()}) {
            if (ring.contains(corner)) {
                const QPoint at = corner - ring.topLeft();
                ++counts[pixels[static_cast<std::size_t>(at.y() * ring.width() + at.x())]];
            }
        }
    }
    if (counts.empty()) {
        return std::nullopt;
    }
    // The panel's colour is the commonest: a neighbouring icon may touch a
    // side.
    const auto most =
        std::max_element(counts.begin(), counts.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    return QColor(most->first);
}

std::optional<QColor> PanelTint::atTrayCorner(xcb_window_t tray) {
    const auto at = conn_.reply(xcb_translate_coordinates(conn_.raw(), tray, conn_.root(), 0, 0),
                                xcb_translate_coordinates_reply);
    if (!at) {
        return std::nullopt;
    }
    const QRect screen(0, 0, conn_.screen().width_in_pixels, conn_.screen().height_in_pixels);
    const QPoint corner(at.reply->dst_x, at.reply->dst_y);
    if (!screen.contains(corner)) {
        return std::nullopt;
    }
    const std::vector<QRgb> pixels = rootPixels(conn_, QRect(corner, QSize(1, 1)));
    if (pixels.empty()) {
        return std::nullopt;
    }
    return QColor(pixels.front());
}

}  // namespace kadorina
