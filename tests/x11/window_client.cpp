#include "window_client.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>

namespace kadorina::testing {

namespace {

// ICCCM 4.1.2.3 WM_SIZE_HINTS flags.
constexpr std::uint32_t kUSPosition = 1U << 0;
constexpr std::uint32_t kUSSize = 1U << 1;
constexpr std::uint32_t kPMinSize = 1U << 4;
constexpr std::uint32_t kPMaxSize = 1U << 5;
constexpr std::uint32_t kPResizeInc = 1U << 6;
constexpr std::uint32_t kPBaseSize = 1U << 8;

}  // namespace

WindowClient::WindowClient(const char* display) : PlainXClient(display) {
    if (!ok()) {
        return;
    }
    // Wakes the waits below on every change of the root's properties and of
    // the frames (the root's children).
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE |
                                  XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_change_window_attributes(conn(), root(), XCB_CW_EVENT_MASK, mask);
    sync();
}

void WindowClient::sync() {
    std::free(xcb_get_input_focus_reply(conn(), xcb_get_input_focus(conn()), nullptr));
}

bool WindowClient::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !ok()) {
            return false;
        }
        xcb_flush(conn());
        // Events wake the wait; the bound covers a change that sends none to
        // this client.
        pollfd p{xcb_get_file_descriptor(conn()), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 20)));
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn())) {
            std::free(e);
        }
    }
    return true;
}

xcb_window_t WindowClient::create(const WindowSetup& setup) {
    const xcb_window_t w = xcb_generate_id(conn());
    const std::uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE |
                                    XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(
        conn(), XCB_COPY_FROM_PARENT, w, root(), static_cast<std::int16_t>(setup.geometry.x),
        static_cast<std::int16_t>(setup.geometry.y),
        static_cast<std::uint16_t>(setup.geometry.width),
        static_cast<std::uint16_t>(setup.geometry.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
        XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
    const std::string title = "kadorina test window";
    xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());

    // WM_SIZE_HINTS: flags, x, y, width, height, min, max, increments,
    // aspects, base, gravity. A user-given position keeps the window where
    // the test puts it.
    std::uint32_t hints[18] = {};
    hints[0] = kUSPosition | kUSSize;
    hints[1] = static_cast<std::uint32_t>(setup.geometry.x);
    hints[2] = static_cast<std::uint32_t>(setup.geometry.y);
    hints[3] = static_cast<std::uint32_t>(setup.geometry.width);
    hints[4] = static_cast<std::uint32_t>(setup.geometry.height);
    const auto set = [&](const std::optional<std::array<int, 2>>& v, std::uint32_t flag,
                         std::size_t at) {
        if (v) {
            hints[0] |= flag;
            hints[at] = static_cast<std::uint32_t>((*v)[0]);
            hints[at + 1] = static_cast<std::uint32_t>((*v)[1]);
        }
    };
    set(setup.minSize, kPMinSize, 5);
    set(setup.maxSize, kPMaxSize, 7);
    set(setup.increments, kPResizeInc, 9);
    set(setup.baseSize, kPBaseSize, 15);
    xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);

    const auto atoms = [&](const std::vector<std::string>& names, const std::string& prefix) {
        std::vector<std::uint32_t> out;
        for (const auto& n : names) {
            out.push_back(atom(prefix + n));
        }
        return out;
    };
    if (!setup.types.empty()) {
        const auto types = atoms(setup.types, "_NET_WM_WINDOW_TYPE_");
        xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"),
                            XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(types.size()),
                            types.data());
    }
    if (!setup.states.empty()) {
        const auto states = atoms(setup.states, "_NET_WM_STATE_");
        xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM,
                            32, static_cast<std::uint32_t>(states.size()), states.data());
    }
    if (setup.transientFor != XCB_WINDOW_NONE) {
        xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR,
                            XCB_ATOM_WINDOW, 32, 1, &setup.transientFor);
    }
    if (setup.strut) {
        xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_STRUT_PARTIAL"),
                            XCB_ATOM_CARDINAL, 32, 12, setup.strut->data());
    }
    if (setup.gtkExtents) {
        xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, w, atom("_GTK_FRAME_EXTENTS"),
                            XCB_ATOM_CARDINAL, 32, 4, setup.gtkExtents->data());
    }
    if (setup.pid) {
        xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"),
                            XCB_ATOM_CARDINAL, 32, 1, &*setup.pid);
    }
    xcb_map_window(conn(), w);
    const xcb_atom_t clientList = atom("_NET_CLIENT_LIST");
    // i3 publishes no frame extents at all.
    const bool extents = supported("_NET_FRAME_EXTENTS");
    const bool managed = waitUntil([&] {
        const auto list = property32(root(), clientList);
        return std::find(list.begin(), list.end(), w) != list.end() &&
               (!extents || frameExtents(w).has_value());
    });
    // openbox gives a new window the focus at the end of managing it; the
    // FocusIn that makes it active is handled before the sync's answer, so
    // no focus change of this window's making comes after this returns.
    return managed && syncWithWindowManager() ? w : xcb_window_t{XCB_WINDOW_NONE};
}

void WindowClient::destroy(xcb_window_t window) {
    xcb_destroy_window(conn(), window);
    // Done when the window manager has let go of it. (openbox leaves
    // _NET_ACTIVE_WINDOW naming it when no other window takes the focus.)
    const xcb_atom_t clientList = atom("_NET_CLIENT_LIST");
    waitUntil([&] {
        const auto list = property32(root(), clientList);
        return std::find(list.begin(), list.end(), window) == list.end();
    });
}

std::optional<Box> WindowClient::frame(xcb_window_t window) {
    xcb_window_t top = window;
    for (;;) {
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(conn(), xcb_query_tree(conn(), top), nullptr));
        if (!tree) {
            return std::nullopt;
        }
        if (tree->parent == root() || tree->parent == XCB_WINDOW_NONE) {
            break;
        }
        top = tree->parent;
    }
    XcbReply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(conn(), xcb_get_geometry(conn(), top), nullptr));
    if (!g) {
        return std::nullopt;
    }
    const int border = g->border_width;
    return Box{g->x, g->y, g->width + 2 * border, g->height + 2 * border};
}

std::vector<std::string> WindowClient::states(xcb_window_t window) {
    std::vector<std::string> out;
    for (const std::uint32_t a : property32(window, atom("_NET_WM_STATE"))) {
        XcbReply<xcb_get_atom_name_reply_t> r(
            xcb_get_atom_name_reply(conn(), xcb_get_atom_name(conn(), a), nullptr));
        if (r) {
            const std::string name(
                xcb_get_atom_name_name(r.get()),
                static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
            out.push_back(name.starts_with("_NET_WM_STATE_") ? name.substr(14) : name);
        }
    }
    return out;
}

bool WindowClient::hasState(xcb_window_t window, const std::string& state) {
    const auto s = states(window);
    return std::find(s.begin(), s.end(), state) != s.end();
}

bool WindowClient::activate(xcb_window_t window) {
    // Source 2 (a pager): openbox obeys it without focus-stealing checks.
    sendToRoot(window, "_NET_ACTIVE_WINDOW", {2, XCB_CURRENT_TIME, 0, 0, 0});
    return waitUntil([&] { return activeWindow() == window; }) && syncWithWindowManager();
}

bool WindowClient::changeState(xcb_window_t window, std::uint32_t action,
                               const std::string& state) {
    sendToRoot(window, "_NET_WM_STATE", {action, atom("_NET_WM_STATE_" + state), 0, 2, 0});
    return waitUntil([&] { return hasState(window, state) == (action == 1); }) &&
           syncWithWindowManager();
}

bool WindowClient::maximize(xcb_window_t window) {
    sendToRoot(
        window, "_NET_WM_STATE",
        {1, atom("_NET_WM_STATE_MAXIMIZED_VERT"), atom("_NET_WM_STATE_MAXIMIZED_HORZ"), 2, 0});
    return waitUntil([&] {
               return hasState(window, "MAXIMIZED_VERT") && hasState(window, "MAXIMIZED_HORZ");
           }) &&
           syncWithWindowManager();
}

bool WindowClient::fullscreen(xcb_window_t window) {
    return changeState(window, 1, "FULLSCREEN");
}

bool WindowClient::iconify(xcb_window_t window) {
    // ICCCM 4.1.4: WM_CHANGE_STATE with IconicState.
    sendToRoot(window, "WM_CHANGE_STATE", {3, 0, 0, 0, 0});
    const xcb_atom_t wmState = atom("WM_STATE");
    return waitUntil([&] {
               const auto v = property32(window, wmState);
               return !v.empty() && v[0] == 3;
           }) &&
           syncWithWindowManager();
}

bool WindowClient::moveTo(xcb_window_t window, int x, int y) {
    // ICCCM 4.1.2.3: with the default NorthWest gravity the window manager
    // puts the frame's top-left corner where the client asks.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(conn(), window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(conn());
    return waitUntil([&] {
        const auto f = frame(window);
        return f && f->x == x && f->y == y;
    });
}

bool WindowClient::supported(std::string_view hint) {
    const auto list = property32(root(), atom("_NET_SUPPORTED"), XCB_ATOM_ATOM);
    return std::find(list.begin(), list.end(), atom(hint)) != list.end();
}

bool WindowClient::syncWithWindowManager() {
    // The window manager answers _NET_REQUEST_FRAME_EXTENTS for a window it
    // does not manage after it has handled every message sent before it;
    // it serves the configure requests of such a window in turn (ICCCM
    // 4.1.5). Both are asked, and the first answer will do: fluxbox lists
    // the message as supported but answers it only for its own clients, i3
    // does not know it.
    const xcb_atom_t extents = atom("_NET_FRAME_EXTENTS");
    const bool askExtents = supported("_NET_REQUEST_FRAME_EXTENTS");
    if (askExtents) {
        if (probe_ == XCB_WINDOW_NONE) {
            probe_ = xcb_generate_id(conn());
            const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
            xcb_create_window(conn(), XCB_COPY_FROM_PARENT, probe_, root(), 0, 0, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                              mask);
        }
        xcb_delete_property(conn(), probe_, extents);
        sendToRoot(probe_, "_NET_REQUEST_FRAME_EXTENTS", {0, 0, 0, 0, 0});
    }
    if (configureProbe_ == XCB_WINDOW_NONE) {
        configureProbe_ = xcb_generate_id(conn());
        const std::uint32_t mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(conn(), XCB_COPY_FROM_PARENT, configureProbe_, root(), -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          mask);
    }
    // A width of its own each time, so that the answer is this request's.
    configureWidth_ = configureWidth_ % 100 + 2;
    xcb_configure_window(conn(), configureProbe_, XCB_CONFIG_WINDOW_WIDTH, &configureWidth_);
    return waitUntil([&] {
        if (askExtents && frameExtents(probe_).has_value()) {
            return true;
        }
        const auto g = geometry(configureProbe_);
        return g && g->width == static_cast<int>(configureWidth_);
    });
}

void WindowClient::setRootProperty(const std::string& name, xcb_atom_t type,
                                   const std::vector<std::uint32_t>& values) {
    xcb_change_property(conn(), XCB_PROP_MODE_REPLACE, root(), atom(name), type, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
    sync();
}

void WindowClient::warpPointer(int x, int y) {
    xcb_warp_pointer(conn(), XCB_WINDOW_NONE, root(), 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
}

}  // namespace kadorina::testing
