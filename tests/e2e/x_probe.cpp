/*
 * Reads the state of an X server through blocking xcb requests, each of which waits for its reply
 * before going on. Most queries go through the inherited helpers geometry, frameExtents,
 * property32 and atom, while the tree walk, the titles and the pictures use xcb directly. A
 * missing reply or property becomes an empty result (nullopt, XCB_WINDOW_NONE, an empty string,
 * list or image), so callers have to test for that. The tray lookup builds on the process's window
 * walk, and the full screenshot on the one that takes an area.
 */
#include "x_probe.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace kadorina::testing {

// The plus signs are fixed, so a negative offset keeps its own sign: 800x600 at x -5, y 0 gives
// "800x600+-5+0".
std::string describe(const XFrame& f) {
    return std::to_string(f.width) + "x" + std::to_string(f.height) + "+" + std::to_string(f.x) +
           "+" + std::to_string(f.y);
}

std::optional<XFrame> XProbe::outerFrame(xcb_window_t window) {
    auto f = geometry(window);
    if (!f) {
        return std::nullopt;
    }
    // With extents left 1, right 1, top 30, bottom 1, an 800x600 client at (100, 100) becomes
    // 802x631 at (99, 70). Without extents the bare geometry is returned.
    if (const auto e = frameExtents(window)) {
        f->x -= e->left;
        f->y -= e->top;
        f->width += e->left + e->right;
        f->height += e->top + e->bottom;
    }
    return f;
}

std::optional<XFrame> XProbe::workArea() {
    const auto desktop = property32(root(), atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL, 1);
    const std::size_t d = desktop.empty() ? 0 : desktop.front();
    const auto a = property32(root(), atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 4096);
    // The property holds four values per desktop, so desktop 2 needs at least 12 and reads indices
    // 8 to 11.
    if (a.size() < 4 * (d + 1)) {
        return std::nullopt;
    }
    return XFrame{static_cast<int>(a[4 * d]), static_cast<int>(a[4 * d + 1]),
                  static_cast<int>(a[4 * d + 2]), static_cast<int>(a[4 * d + 3])};
}

void XProbe::activate(xcb_window_t window) {
    // Source 2: a pager, which the window manager obeys.
    sendToRoot(window, "_NET_ACTIVE_WINDOW", {2, XCB_CURRENT_TIME, 0, 0, 0});
}

std::vector<xcb_window_t> XProbe::clientsOf(pid_t pid) {
    std::vector<xcb_window_t> out;
    const xcb_atom_t wmPid = atom("_NET_WM_PID");
    for (const auto w : property32(root(), atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 4096)) {
        const auto p = property32(w, wmPid, XCB_ATOM_CARDINAL, 1);
        if (!p.empty() && static_cast<pid_t>(p.front()) == pid) {
            out.push_back(w);
        }
    }
    return out;
}

std::vector<xcb_window_t> XProbe::windowsOf(pid_t pid, xcb_window_t under, bool viewableOnly) {
    std::vector<xcb_window_t> out;
    const xcb_atom_t wmPid = atom("_NET_WM_PID");
    // A std::function rather than auto, because the lambda has to call itself by name.
    std::function<void(xcb_window_t)> visit = [&](xcb_window_t w) {
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(conn(), xcb_query_tree(conn(), w), nullptr));
        // A window can vanish during the walk; only its own subtree is then skipped.
        if (!tree) {
            return;
        }
        const auto* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const xcb_window_t child = children[i];
            const auto p = property32(child, wmPid, XCB_ATOM_CARDINAL, 1);
            if (!p.empty() && static_cast<pid_t>(p.front()) == pid) {
                XcbReply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
                    conn(), xcb_get_window_attributes(conn(), child), nullptr));
                // When only viewable windows are wanted, one whose attributes cannot be read is
                // left out.
                if (!viewableOnly || (a && a->map_state == XCB_MAP_STATE_VIEWABLE)) {
                    out.push_back(child);
                }
            }
            // Descends whether or not the child matched, so nested windows are found too, a parent
            // before its descendants.
            visit(child);
        }
    };
    visit(under);
    return out;
}

xcb_window_t XProbe::trayWindow() {
    XcbReply<xcb_get_selection_owner_reply_t> r(xcb_get_selection_owner_reply(
        conn(), xcb_get_selection_owner(conn(), atom("_NET_SYSTEM_TRAY_S0")), nullptr));
    return r ? r->owner : xcb_window_t{XCB_WINDOW_NONE};
}

xcb_window_t XProbe::trayIconOf(pid_t pid) {
    if (trayWindow() == XCB_WINDOW_NONE) {
        return XCB_WINDOW_NONE;
    }
    // An icon is a window the tray has embedded (XEmbed): it carries
    // _XEMBED_INFO and has been reparented away from the root.
    const xcb_atom_t info = atom("_XEMBED_INFO");
    // Only viewable windows are considered, so an icon not yet mapped is not found; the first
    // match wins.
    for (const auto w : windowsOf(pid, root(), true)) {
        XcbReply<xcb_query_tree_reply_t> up(
            xcb_query_tree_reply(conn(), xcb_query_tree(conn(), w), nullptr));
        if (up && up->parent != root() && !property32(w, info, info, 2).empty()) {
            return w;
        }
    }
    return XCB_WINDOW_NONE;
}

std::string XProbe::title(xcb_window_t window) {
    // The UTF-8 title is preferred, with WM_NAME as the fallback.
    for (const auto& [property, type] :
         {std::pair{atom("_NET_WM_NAME"), atom("UTF8_STRING")},
          std::pair{xcb_atom_t{XCB_ATOM_WM_NAME}, xcb_atom_t{XCB_ATOM_STRING}}}) {
        // The length counts 32-bit units, so at most 4096 bytes of a title are read.
        XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            conn(), xcb_get_property(conn(), 0, window, property, type, 0, 1024), nullptr));
        // A property stored under another type comes back with no value, so the length check also
        // moves on to the next candidate.
        if (r && r->format == 8 && xcb_get_property_value_length(r.get()) > 0) {
            return {static_cast<const char*>(xcb_get_property_value(r.get())),
                    static_cast<std::size_t>(xcb_get_property_value_length(r.get()))};
        }
    }
    return {};
}

QImage XProbe::screenshot() {
    if (screen() == nullptr) {
        return {};
    }
    return screenshot({0, 0, screen()->width_in_pixels, screen()->height_in_pixels});
}

QImage XProbe::screenshot(const XFrame& area) {
    const int w = area.width;
    const int h = area.height;
    // Must precede the casts to 16-bit unsigned below, which would turn a negative size into a
    // large one.
    if (w <= 0 || h <= 0) {
        return {};
    }
    XcbReply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        conn(),
        xcb_get_image(conn(), XCB_IMAGE_FORMAT_Z_PIXMAP, root(), static_cast<std::int16_t>(area.x),
                      static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), ~0U),
        nullptr));
    // Each pixel takes four bytes, so a 100x50 area needs at least 20000; a shorter buffer would
    // be read past its end.
    if (!r || r->depth != 24 || xcb_get_image_data_length(r.get()) < w * h * 4) {
        return {};
    }
    // Depth 24 in 32-bit pixels, least significant byte first: what Xvfb and
    // every common server use, and what QImage calls RGB32.
    QImage image(xcb_get_image_data(r.get()), w, h, w * 4, QImage::Format_RGB32);
    // The QImage above only borrows the reply's buffer, so a deep copy is needed to outlive it.
    return image.copy();
}

}  // namespace kadorina::testing
