#include "x_probe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace kadorina::testing {

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

}  // namespace

std::string describe(const XFrame& f) {
    return std::to_string(f.width) + "x" + std::to_string(f.height) + "+" + std::to_string(f.x) +
           "+" + std::to_string(f.y);
}

XFrame expectedFrame(Side side, const XFrame& area, const XFrame& window) {
    const int halfW = area.width / 2;
    const int halfH = area.height / 2;
    const int right = area.x + area.width - halfW;
    const int bottom = area.y + area.height - halfH;
    switch (side) {
        case Side::left:
            return {area.x, area.y, halfW, area.height};
        case Side::top:
            return {area.x, area.y, area.width, halfH};
        case Side::right:
            return {right, area.y, halfW, area.height};
        case Side::maximize:
            return area;
        case Side::center: {
            const int w = std::min(area.width, window.width);
            const int h = std::min(area.height, window.height);
            // Floored from the bottom-left origin the targets are defined in.
            const int x = area.x + (area.width - w) / 2;
            const int yFromBottom = (area.height - h) / 2;
            return {x, area.y + area.height - yFromBottom - h, w, h};
        }
        case Side::topLeft:
            return {area.x, area.y, halfW, halfH};
        case Side::topRight:
            return {right, area.y, halfW, halfH};
        case Side::bottomLeft:
            return {area.x, bottom, halfW, halfH};
        case Side::bottomRight:
            return {right, bottom, halfW, halfH};
    }
    return area;
}

XProbe::XProbe(const char* display) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(display, &screenNumber);
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    conn_ = c;
    screen_ = it.data;
    root_ = it.data->root;
}

XProbe::~XProbe() {
    if (conn_ != nullptr) {
        xcb_disconnect(conn_);
    }
}

xcb_atom_t XProbe::atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<std::uint32_t> XProbe::cardinals(xcb_window_t window, xcb_atom_t property,
                                             xcb_atom_t type, std::uint32_t count) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, property, type, 0, count), nullptr));
    if (!r || r->format != 32) {
        return {};
    }
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    return {v, v + xcb_get_property_value_length(r.get()) / 4};
}

std::optional<XFrame> XProbe::geometry(xcb_window_t window) {
    Reply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), nullptr));
    if (!g || !t) {
        return std::nullopt;
    }
    return XFrame{t->dst_x, t->dst_y, g->width, g->height};
}

std::optional<XFrame> XProbe::outerFrame(xcb_window_t window) {
    auto f = geometry(window);
    if (!f) {
        return std::nullopt;
    }
    const auto e = cardinals(window, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 4);
    if (e.size() == 4) {  // left, right, top, bottom
        f->x -= static_cast<int>(e[0]);
        f->y -= static_cast<int>(e[2]);
        f->width += static_cast<int>(e[0] + e[1]);
        f->height += static_cast<int>(e[2] + e[3]);
    }
    return f;
}

std::optional<XFrame> XProbe::workArea() {
    const auto desktop = cardinals(root_, atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL, 1);
    const std::size_t d = desktop.empty() ? 0 : desktop.front();
    const auto a = cardinals(root_, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, 4096);
    if (a.size() < 4 * (d + 1)) {
        return std::nullopt;
    }
    return XFrame{static_cast<int>(a[4 * d]), static_cast<int>(a[4 * d + 1]),
                  static_cast<int>(a[4 * d + 2]), static_cast<int>(a[4 * d + 3])};
}

xcb_window_t XProbe::activeWindow() {
    const auto w = cardinals(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1);
    return w.empty() ? xcb_window_t{XCB_WINDOW_NONE} : w.front();
}

void XProbe::activate(xcb_window_t window) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = window;
    e.type = atom("_NET_ACTIVE_WINDOW");
    e.data.data32[0] = 2;  // source: a pager, which the window manager obeys
    e.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
    xcb_flush(conn_);
}

std::vector<xcb_window_t> XProbe::clientsOf(pid_t pid) {
    std::vector<xcb_window_t> out;
    const xcb_atom_t wmPid = atom("_NET_WM_PID");
    for (const auto w : cardinals(root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 4096)) {
        const auto p = cardinals(w, wmPid, XCB_ATOM_CARDINAL, 1);
        if (!p.empty() && static_cast<pid_t>(p.front()) == pid) {
            out.push_back(w);
        }
    }
    return out;
}

std::vector<xcb_window_t> XProbe::windowsOf(pid_t pid, xcb_window_t under, bool viewableOnly) {
    std::vector<xcb_window_t> out;
    const xcb_atom_t wmPid = atom("_NET_WM_PID");
    std::function<void(xcb_window_t)> visit = [&](xcb_window_t w) {
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr));
        if (!tree) {
            return;
        }
        const auto* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const xcb_window_t child = children[i];
            const auto p = cardinals(child, wmPid, XCB_ATOM_CARDINAL, 1);
            if (!p.empty() && static_cast<pid_t>(p.front()) == pid) {
                Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
                    conn_, xcb_get_window_attributes(conn_, child), nullptr));
                if (!viewableOnly || (a && a->map_state == XCB_MAP_STATE_VIEWABLE)) {
                    out.push_back(child);
                }
            }
            visit(child);
        }
    };
    visit(under);
    return out;
}

xcb_window_t XProbe::trayWindow() {
    Reply<xcb_get_selection_owner_reply_t> r(xcb_get_selection_owner_reply(
        conn_, xcb_get_selection_owner(conn_, atom("_NET_SYSTEM_TRAY_S0")), nullptr));
    return r ? r->owner : xcb_window_t{XCB_WINDOW_NONE};
}

xcb_window_t XProbe::trayIconOf(pid_t pid) {
    if (trayWindow() == XCB_WINDOW_NONE) {
        return XCB_WINDOW_NONE;
    }
    // An icon is a window the tray has embedded (XEmbed): it carries
    // _XEMBED_INFO and has been reparented away from the root.
    const xcb_atom_t info = atom("_XEMBED_INFO");
    for (const auto w : windowsOf(pid, root_, true)) {
        Reply<xcb_query_tree_reply_t> up(
            xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr));
        if (up && up->parent != root_ && !cardinals(w, info, info, 2).empty()) {
            return w;
        }
    }
    return XCB_WINDOW_NONE;
}

std::string XProbe::title(xcb_window_t window) {
    for (const auto& [property, type] :
         {std::pair{atom("_NET_WM_NAME"), atom("UTF8_STRING")},
          std::pair{xcb_atom_t{XCB_ATOM_WM_NAME}, xcb_atom_t{XCB_ATOM_STRING}}}) {
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window, property, type, 0, 1024), nullptr));
        if (r && r->format == 8 && xcb_get_property_value_length(r.get()) > 0) {
            return {static_cast<const char*>(xcb_get_property_value(r.get())),
                    static_cast<std::size_t>(xcb_get_property_value_length(r.get()))};
        }
    }
    return {};
}

QImage XProbe::screenshot() {
    const int w = screen_->width_in_pixels;
    const int h = screen_->height_in_pixels;
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), ~0U),
        nullptr));
    if (!r || r->depth != 24 || xcb_get_image_data_length(r.get()) < w * h * 4) {
        return {};
    }
    // Depth 24 in 32-bit pixels, least significant byte first: what Xvfb and
    // every common server use, and what QImage calls RGB32.
    QImage image(xcb_get_image_data(r.get()), w, h, w * 4, QImage::Format_RGB32);
    return image.copy();
}

}  // namespace kadorina::testing
