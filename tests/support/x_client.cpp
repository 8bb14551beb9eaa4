/*
 * Reads X server state by blocking round trips: each query sends its request and waits for the
 * reply at once. Errors are not asked for, so a vanished window or a lost connection shows as a
 * null reply, which becomes an empty result. The window manager readings build on property32 and
 * on atom, whose cache saves repeated trips. sendToRoot is the one-way path and flushes by itself.
 */
#include "x_client.h"

#include <cstdlib>
#include <ostream>

namespace kadorina::testing {

void XcbReplyFree::operator()(void* p) const {
    std::free(p);
}

std::ostream& operator<<(std::ostream& out, const RootRect& r) {
    return out << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
}

PlainXClient::PlainXClient(const char* display) {
    int screenNumber = 0;
    // xcb_connect never returns null: a failed connection is an object in an
    // error state, which every call below tolerates.
    conn_ = xcb_connect(display, &screenNumber);
    // A failed connection has no setup to read, so screen_ and root_ keep their empty defaults.
    if (!ok()) {
        return;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // Screens can only be walked in order: for ":0.1" screenNumber is 1 and one step is taken.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    if (it.rem == 0) {
        return;  // no such screen: no root to read
    }
    screen_ = it.data;
    root_ = it.data->root;
}

PlainXClient::~PlainXClient() {
    xcb_disconnect(conn_);
}

xcb_atom_t PlainXClient::atom(std::string_view name) {
    if (const auto it = atoms_.find(name); it != atoms_.end()) {
        return it->second;
    }
    XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    // The request creates unknown names, so no reply means failure; it is not cached and a later
    // call asks again.
    if (!r) {
        return XCB_ATOM_NONE;
    }
    atoms_.emplace(std::string(name), r->atom);
    return r->atom;
}

std::vector<std::uint32_t> PlainXClient::property32(xcb_window_t window, xcb_atom_t property,
                                                    xcb_atom_t type, std::uint32_t count) {
    XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, property, type, 0, count), nullptr));
    if (!r || r->format != 32) {
        return {};
    }
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    // The length is in bytes: 16 bytes make four values. A property of another type arrives with
    // no value, giving an empty vector.
    return {v, v + xcb_get_property_value_length(r.get()) / 4};
}

std::optional<RootRect> PlainXClient::geometry(xcb_window_t window) {
    XcbReply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr));
    // A window's own x and y are relative to its parent, often a decoration frame, so its origin
    // is translated to the root instead: at (4, 20) inside a frame at (100, 50) it gives (104,
    // 70).
    XcbReply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), nullptr));
    if (!g || !t) {
        return std::nullopt;
    }
    return RootRect{t->dst_x, t->dst_y, g->width, g->height};
}

std::optional<FrameExtents> PlainXClient::frameExtents(xcb_window_t window) {
    const auto e = property32(window, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 4);
    if (e.size() != 4) {
        return std::nullopt;
    }
    return FrameExtents{static_cast<int>(e[0]), static_cast<int>(e[1]), static_cast<int>(e[2]),
                        static_cast<int>(e[3])};
}

xcb_window_t PlainXClient::activeWindow() {
    const auto w = property32(root(), atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1);
    return w.empty() ? xcb_window_t{XCB_WINDOW_NONE} : w.front();
}

void PlainXClient::sendToRoot(xcb_window_t window, std::string_view type,
                              const std::array<std::uint32_t, 5>& data) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = window;
    m.type = atom(type);
    std::copy(data.begin(), data.end(), m.data.data32);
    // With these masks the event reaches the clients that selected them on the root, the window
    // manager among them.
    xcb_send_event(conn_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
    // No reply is awaited here, so without the flush the event could stay in xcb's buffer.
    xcb_flush(conn_);
}

}  // namespace kadorina::testing
