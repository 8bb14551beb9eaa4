/*
 * Caches what the X server and the window manager say of the desktop: root properties, monitors,
 * work areas, facts about windows and their geometry. Event handlers mark a cached part as
 * outdated or drop an entry; the next getter that needs it reads it again, sending its requests in
 * a batch before it waits for replies. Work areas build on the root properties and the monitors,
 * so those are refreshed first. Windows are watched before they are read, so that later changes
 * arrive as events. Geometry is judged by sequence numbers instead of a flag: askGeometry sends,
 * geometry stores, knownGeometry answers from the cache.
 */
#include "x_desktop.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace kadorina {

namespace {

// Pairs a field of XAtoms with the name to intern for it. The pointer to member lets one loop in
// the constructor store the replies.
struct AtomName {
    xcb_atom_t XAtoms::*member;
    const char* name;
};

// The constructor sends one request per entry and matches replies to entries by index, so a new
// atom needs its field in XAtoms and one line here.
constexpr AtomName kAtomNames[] = {
    {&XAtoms::supportingWmCheck, "_NET_SUPPORTING_WM_CHECK"},
    {&XAtoms::activeWindow, "_NET_ACTIVE_WINDOW"},
    {&XAtoms::clientList, "_NET_CLIENT_LIST"},
    {&XAtoms::clientListStacking, "_NET_CLIENT_LIST_STACKING"},
    {&XAtoms::currentDesktop, "_NET_CURRENT_DESKTOP"},
    {&XAtoms::wmDesktop, "_NET_WM_DESKTOP"},
    {&XAtoms::wmPid, "_NET_WM_PID"},
    {&XAtoms::wmWindowType, "_NET_WM_WINDOW_TYPE"},
    {&XAtoms::typeNormal, "_NET_WM_WINDOW_TYPE_NORMAL"},
    {&XAtoms::typeDialog, "_NET_WM_WINDOW_TYPE_DIALOG"},
    {&XAtoms::typeUtility, "_NET_WM_WINDOW_TYPE_UTILITY"},
    {&XAtoms::typeToolbar, "_NET_WM_WINDOW_TYPE_TOOLBAR"},
    {&XAtoms::typeMenu, "_NET_WM_WINDOW_TYPE_MENU"},
    {&XAtoms::typeSplash, "_NET_WM_WINDOW_TYPE_SPLASH"},
    {&XAtoms::typeDock, "_NET_WM_WINDOW_TYPE_DOCK"},
    {&XAtoms::typeDesktop, "_NET_WM_WINDOW_TYPE_DESKTOP"},
    {&XAtoms::typeDropdownMenu, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"},
    {&XAtoms::typePopupMenu, "_NET_WM_WINDOW_TYPE_POPUP_MENU"},
    {&XAtoms::typeTooltip, "_NET_WM_WINDOW_TYPE_TOOLTIP"},
    {&XAtoms::typeNotification, "_NET_WM_WINDOW_TYPE_NOTIFICATION"},
    {&XAtoms::typeCombo, "_NET_WM_WINDOW_TYPE_COMBO"},
    {&XAtoms::typeDnd, "_NET_WM_WINDOW_TYPE_DND"},
    {&XAtoms::wmState, "_NET_WM_STATE"},
    {&XAtoms::stateMaximizedVert, "_NET_WM_STATE_MAXIMIZED_VERT"},
    {&XAtoms::stateMaximizedHorz, "_NET_WM_STATE_MAXIMIZED_HORZ"},
    {&XAtoms::stateFullscreen, "_NET_WM_STATE_FULLSCREEN"},
    {&XAtoms::stateHidden, "_NET_WM_STATE_HIDDEN"},
    {&XAtoms::stateModal, "_NET_WM_STATE_MODAL"},
    {&XAtoms::icccmWmState, "WM_STATE"},
    {&XAtoms::frameExtents, "_NET_FRAME_EXTENTS"},
    {&XAtoms::gtkFrameExtents, "_GTK_FRAME_EXTENTS"},
    {&XAtoms::moveResizeWindow, "_NET_MOVERESIZE_WINDOW"},
    {&XAtoms::allowedActions, "_NET_WM_ALLOWED_ACTIONS"},
    {&XAtoms::actionMove, "_NET_WM_ACTION_MOVE"},
    {&XAtoms::actionResize, "_NET_WM_ACTION_RESIZE"},
    {&XAtoms::actionMaximizeHorz, "_NET_WM_ACTION_MAXIMIZE_HORZ"},
    {&XAtoms::actionMaximizeVert, "_NET_WM_ACTION_MAXIMIZE_VERT"},
    {&XAtoms::strut, "_NET_WM_STRUT"},
    {&XAtoms::strutPartial, "_NET_WM_STRUT_PARTIAL"},
    {&XAtoms::workArea, "_NET_WORKAREA"},
    {&XAtoms::i3FloatingWindow, "I3_FLOATING_WINDOW"},
};

// Sends the request without waiting, so that many names can be under way at once. The 0
// (only_if_exists) makes the server create an unknown atom, so a name that no client has used yet
// still gets a number.
xcb_intern_atom_cookie_t askAtom(xcb_connection_t* c, const char* name) {
    // The protocol wants the length without the terminating zero.
    return xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
}

// ICCCM 4.1.3.1
constexpr std::uint32_t kIconicState = 3;
// EWMH _NET_WM_DESKTOP: on every desktop.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFFU;
// The last row or column of a strut that covers the whole of its edge.
constexpr std::uint32_t kWholeEdge = 0xFFFF;

// Also used to look for a window in a geometry's chain. The test for XCB_ATOM_NONE keeps an atom
// that could not be interned from matching a zero in a property's list.
bool contains(const std::vector<std::uint32_t>& values, xcb_atom_t atom) {
    return atom != XCB_ATOM_NONE && std::find(values.begin(), values.end(), atom) != values.end();
}

// The four values are left, right, top and bottom, in that order. A short or absent property gives
// default extents; prefetch sets framePublished where that has to be told from a published zero.
XExtents extentsOf(const XPropertyValues& p) {
    if (!p.present || p.values.size() < 4) {
        return {};
    }
    const auto v = [&](std::size_t i) { return static_cast<std::int32_t>(p.values[i]); };
    return {v(0), v(1), v(2), v(3)};
}

// The first item, or nothing when the property is absent or present with no items.
std::optional<std::uint32_t> first(const XPropertyValues& p) {
    return p.present && !p.values.empty() ? std::optional<std::uint32_t>(p.values[0])
                                          : std::nullopt;
}

// The shared area in pixels, 0 when the rectangles merely touch: 0 to 1920 beside 1920 to 3840
// gives a width of 1920 - 1920 = 0. The product is taken in 64 bits because 65536 * 65536 does not
// fit in 32.
std::int64_t overlap(const XRect& a, const XRect& b) {
    const std::int64_t w =
        std::min(a.right(), b.right()) - static_cast<std::int64_t>(std::max(a.x, b.x));
    const std::int64_t h =
        std::min(a.bottom(), b.bottom()) - static_cast<std::int64_t>(std::max(a.y, b.y));
    // Both sides are tested, since two negative ones would multiply to a positive area.
    return w > 0 && h > 0 ? w * h : 0;
}

// Makes no check for an empty result: rectangles that do not meet give a negative width or height.
// Call it once overlap() has returned more than 0, as refreshAreas does.
XRect intersection(const XRect& a, const XRect& b) {
    const std::int32_t x = std::max(a.x, b.x);
    const std::int32_t y = std::max(a.y, b.y);
    return {x, y, std::min(a.right(), b.right()) - x, std::min(a.bottom(), b.bottom()) - y};
}

// Takes what a strut reserves out of `area`, a part of `monitor`. A strut
// (_NET_WM_STRUT_PARTIAL: widths at the root window's left, right, top and
// bottom edges, then the first and last row or column each covers, both
// inclusive) counts for a monitor when the band it reserves along the root's
// edge reaches into that monitor.
void applyStrut(const XStrut& strut, const XRect& monitor, std::int32_t rootWidth,
                std::int32_t rootHeight, XRect& area) {
    // Signed 64-bit values, so that a reservation larger than the root window gives a negative
    // edge below and does not wrap around.
    const auto at = [&](int i) {
        return static_cast<std::int64_t>(strut[static_cast<std::size_t>(i)]);
    };
    const auto band = [](std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
        // Struts come from other clients and may hold any 32-bit number, so they are clipped
        // before they are narrowed. The limit still fits the span of a whole edge: 65535 - 0 + 1 =
        // 65536.
        const auto clip = [](std::int64_t v) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -65536, 65536));
        };
        return XRect{clip(x), clip(y), clip(w), clip(h)};
    };
    std::int64_t left = area.x;
    std::int64_t top = area.y;
    std::int64_t right = area.right();
    std::int64_t bottom = area.bottom();
    // The band is tested against the whole monitor and not against `area`, so struts applied
    // earlier do not change which ones count. The + 1 is there because both ends are inclusive:
    // rows 0 to 1079 are 1080 rows.
    if (at(0) > 0 && overlap(band(0, at(4), at(0), at(5) - at(4) + 1), monitor) > 0) {
        // Reservations on one edge do not add up; the deepest wins. A strut of 30 followed by one
        // of 24 leaves 30.
        left = std::max(left, at(0));
    }
    // Right and bottom reservations are measured from the far edge of the root window: with a root
    // 3840 wide and a strut of 30, the band starts at 3810, which becomes the new right end.
    if (at(1) > 0 &&
        overlap(band(rootWidth - at(1), at(6), at(1), at(7) - at(6) + 1), monitor) > 0) {
        right = std::min(right, rootWidth - at(1));
    }
    if (at(2) > 0 && overlap(band(at(8), 0, at(9) - at(8) + 1, at(2)), monitor) > 0) {
        top = std::max(top, at(2));
    }
    if (at(3) > 0 &&
        overlap(band(at(10), rootHeight - at(3), at(11) - at(10) + 1, at(3)), monitor) > 0) {
        bottom = std::min(bottom, rootHeight - at(3));
    }
    // A reservation that would leave nothing is not honoured.
    if (left < right && top < bottom) {
        // Example: two monitors 1920 wide side by side, and a panel of 40 at the left of the
        // second one. Measured from the root's edge its strut is 1960. The second monitor's area
        // then starts at 1960; on the first, 1960 lies beyond its right end at 1920, so its area
        // stays as it was.
        area = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)};
    }
}

// A window's strut from _NET_WM_STRUT_PARTIAL, else from _NET_WM_STRUT.
std::optional<XStrut> strutOf(const XPropertyValues& partial, const XPropertyValues& strut) {
    // Fewer than twelve values cannot be read as the partial form; the older property is then
    // tried.
    if (partial.present && partial.values.size() >= 12) {
        XStrut out;
        std::copy_n(partial.values.begin(), 12, out.begin());
        return out;
    }
    if (strut.present && strut.values.size() >= 4) {
        // The older form reserves along the whole of each edge, however
        // large the root window is or becomes.
        return XStrut{strut.values[0],
                      strut.values[1],
                      strut.values[2],
                      strut.values[3],
                      0,
                      kWholeEdge,
                      0,
                      kWholeEdge,
                      0,
                      kWholeEdge,
                      0,
                      kWholeEdge};
    }
    return std::nullopt;
}

// The window an event of the structure kind is about; none for others.
xcb_window_t structureWindow(const xcb_generic_event_t& e) {
    // The mask clears the SendEvent bit, so events sent by a client, such as a window manager's
    // synthetic ConfigureNotify, count too. The `window` field names the window that changed;
    // `event` would name the one the event was selected on.
    switch (e.response_type & 0x7f) {
        case XCB_CONFIGURE_NOTIFY:
            return reinterpret_cast<const xcb_configure_notify_event_t&>(e).window;
        case XCB_REPARENT_NOTIFY:
            return reinterpret_cast<const xcb_reparent_notify_event_t&>(e).window;
        case XCB_GRAVITY_NOTIFY:
            return reinterpret_cast<const xcb_gravity_notify_event_t&>(e).window;
        case XCB_DESTROY_NOTIFY:
            return reinterpret_cast<const xcb_destroy_notify_event_t&>(e).window;
        case XCB_UNMAP_NOTIFY:
            return reinterpret_cast<const xcb_unmap_notify_event_t&>(e).window;
        // MapNotify ends up here as well: showing a window outdates no known geometry.
        default:
            return XCB_WINDOW_NONE;
    }
}

// Whether an event of the structure kind moves its window elsewhere in the
// tree (or out of it).
bool changesTree(const xcb_generic_event_t& e) {
    const auto type = e.response_type & 0x7f;
    return type == XCB_REPARENT_NOTIFY || type == XCB_DESTROY_NOTIFY;
}

// Whether an event with sequence number `event` came after the request
// `request` was handled (sequence numbers wrap around).
bool after(std::uint32_t event, std::uint32_t request) {
    // The difference is read as signed: event 1 against request 0xFFFFFFFE gives 3, so after;
    // event 5 against request 9 gives -4, so before. Equal numbers count as after, because an
    // event carries the number of the last request the server had handled when it made the event.
    return static_cast<std::int32_t>(event - request) >= 0;
}

}  // namespace

// Starts from the full monitors, takes the struts out, then uses the work area for whatever depth
// the struts do not account for. The result has one area per monitor, in the same order.
std::vector<XRect> usableAreas(const std::vector<XRect>& monitors, std::int32_t rootWidth,
                               std::int32_t rootHeight, const std::vector<XStrut>& struts,
                               const std::optional<XRect>& workArea) {
    std::vector<XRect> areas = monitors;
    for (std::size_t m = 0; m < monitors.size(); ++m) {
        for (const XStrut& s : struts) {
            // The untouched monitor decides whether the strut applies, while areas[m] gathers the
            // effect of one strut after another.
            applyStrut(s, monitors[m], rootWidth, rootHeight, areas[m]);
        }
    }
    // An empty work area says nothing useful, so the struts alone decide.
    if (!workArea || workArea->width <= 0 || workArea->height <= 0) {
        return areas;
    }
    // How deep the work area reaches in from each of the root's edges, in
    // the order of a strut, and how deep the struts reach.
    const std::array<std::int64_t, 4> said = {
        workArea->x, static_cast<std::int64_t>(rootWidth) - workArea->right(), workArea->y,
        static_cast<std::int64_t>(rootHeight) - workArea->bottom()};
    // The work area is one rectangle for the whole root and does not tell which part of an edge is
    // taken, so the rest is assumed to span the whole edge. Example: root 1920x1080, work area
    // 0,30 1920x1050 and no struts give depths 0, 0, 30, 0, so 30 rows go at the top. With a strut
    // of 30 up there, nothing would be left to explain.
    XStrut unexplained{0, 0, 0, 0, 0, kWholeEdge, 0, kWholeEdge, 0, kWholeEdge, 0, kWholeEdge};
    bool any = false;
    for (std::size_t edge = 0; edge < 4; ++edge) {
        std::int64_t known = 0;
        for (const XStrut& s : struts) {
            known = std::max<std::int64_t>(known, s[edge]);
        }
        // `known` starts at 0, so a work area that reaches beyond the root, with a negative depth,
        // adds nothing.
        if (said[edge] > known) {
            // Stores the whole depth, not what exceeds `known`, because applyStrut measures from
            // the root's edge: said 50 against known 30 gives 50.
            unexplained[edge] =
                static_cast<std::uint32_t>(std::min<std::int64_t>(said[edge], 65535));
            any = true;
        }
    }
    if (any) {
        for (std::size_t m = 0; m < monitors.size(); ++m) {
            applyStrut(unexplained, monitors[m], rootWidth, rootHeight, areas[m]);
        }
    }
    return areas;
}

// False also for a state whose atom is XCB_ATOM_NONE.
bool XWindowFacts::has(xcb_atom_t state) const {
    return contains(states, state);
}

// Sends the atom, version and attribute requests first and reads their replies afterwards, which
// saves a round trip per atom. Handlers are subscribed before the event masks are set, so that the
// first events already find them.
XDesktop::XDesktop(XConnection& conn)
    : conn_(conn),
      rootWidth_(conn.screen().width_in_pixels),
      rootHeight_(conn.screen().height_in_pixels) {
    xcb_connection_t* c = conn_.raw();
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(std::size(kAtomNames));
    for (const auto& a : kAtomNames) {
        cookies.push_back(askAtom(c, a.name));
    }
    // Both extensions are optional: without RandR 1.5 the root window is the
    // one monitor, without X-Resource 1.2 pids come from _NET_WM_PID.
    const auto* randr = conn_.extension(&xcb_randr_id);
    const bool hasRandr = randr != nullptr;
    const bool hasRes = conn_.extension(&xcb_res_id) != nullptr;
    xcb_randr_query_version_cookie_t randrVersion{};
    xcb_res_query_version_cookie_t resVersion{};
    if (hasRandr) {
        randrVersion = xcb_randr_query_version(c, 1, 5);
    }
    if (hasRes) {
        resVersion = xcb_res_query_version(c, 1, 2);
    }
    // Asked early with the others but read last, when the event mask is put together.
    const auto rootAttributes = xcb_get_window_attributes(c, root());
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        // A failed reply leaves this field as it was and does not keep the other atoms from being
        // stored.
        if (const auto r = conn_.reply(cookies[i], xcb_intern_atom_reply)) {
            atoms_.*(kAtomNames[i].member) = r.reply->atom;
        }
    }
    if (hasRandr) {
        if (const auto r = conn_.reply(randrVersion, xcb_randr_query_version_reply)) {
            // The minor number counts only within major version 1: 1.4 fails, 1.5 and 2.0 pass.
            randr15_ = r.reply->major_version > 1 ||
                       (r.reply->major_version == 1 && r.reply->minor_version >= 5);
        }
    }
    if (hasRes) {
        if (const auto r = conn_.reply(resVersion, xcb_res_query_version_reply)) {
            res12_ = r.reply->server_major > 1 ||
                     (r.reply->server_major == 1 && r.reply->server_minor >= 2);
        }
    }

    // The handlers capture `this`, so the subscriptions must not outlive this object;
    // subscriptions_ holds them.
    subscriptions_.push_back(
        conn_.subscribe(XCB_PROPERTY_NOTIFY, [this](const xcb_generic_event_t& e) {
            onProperty(reinterpret_cast<const xcb_property_notify_event_t&>(e));
        }));
    // Three things depend on a destroyed window: geometries whose chain contains it, the work
    // areas if it was a child of the root, and what is cached under its own id.
    subscriptions_.push_back(
        conn_.subscribe(XCB_DESTROY_NOTIFY, [this](const xcb_generic_event_t& e) {
            onStructure(e);
            onTopLevel(e);
            onDestroy(reinterpret_cast<const xcb_destroy_notify_event_t&>(e).window);
        }));
    for (const std::uint8_t type : {XCB_REPARENT_NOTIFY, XCB_GRAVITY_NOTIFY, XCB_UNMAP_NOTIFY}) {
        subscriptions_.push_back(conn_.subscribe(type, [this](const xcb_generic_event_t& e) {
            onStructure(e);
            onTopLevel(e);
        }));
    }
    // Mapping can bring a strut into view but moves nothing, so the cached geometries are left
    // alone.
    subscriptions_.push_back(
        conn_.subscribe(XCB_MAP_NOTIFY, [this](const xcb_generic_event_t& e) { onTopLevel(e); }));
    // The X server tells the root window's size changes, and changes of the
    // monitors set with RRSetMonitor, only this way.
    subscriptions_.push_back(
        conn_.subscribe(XCB_CONFIGURE_NOTIFY, [this](const xcb_generic_event_t& e) {
            if (const auto& c = reinterpret_cast<const xcb_configure_notify_event_t&>(e);
                c.window == root()) {
                // The connection's setup keeps the size the root had then.
                rootWidth_ = c.width;
                rootHeight_ = c.height;
                // The areas need no mark of their own: refreshMonitors outdates them when it reads
                // the monitors again.
                monitorsValid_ = false;
            }
            // Runs for the root's events too, without effect, because ancestors() leaves the root
            // out of the chains.
            onStructure(e);
        }));
    if (hasRandr) {
        xcb_randr_select_input(c, root(),
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        // Extension events have no fixed numbers; they are counted from the first event the server
        // assigned. CRTC and output changes both arrive as XCB_RANDR_NOTIFY.
        for (const std::uint8_t type :
             {static_cast<std::uint8_t>(randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY),
              static_cast<std::uint8_t>(randr->first_event + XCB_RANDR_NOTIFY)}) {
            // Sets the flag and reads nothing, so a burst of events during a monitor change costs
            // one read at the next use.
            subscriptions_.push_back(conn_.subscribe(
                type, [this](const xcb_generic_event_t&) { monitorsValid_ = false; }));
        }
    }
    // Added to whatever this connection already selects on the root window:
    // the event mask is per client, and other parts of the program share it.
    // The root's children are the top-level windows (and the window
    // manager's frames): whether one with a strut is mapped tells on the
    // work areas.
    std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                         XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Setting the mask replaces this client's former one as a whole, so the bits already selected
    // have to be sent again.
    if (const auto r = conn_.reply(rootAttributes, xcb_get_window_attributes_reply)) {
        mask |= r.reply->your_event_mask;
    }
    // Waiting for the outcome takes any error here, so that it is not routed as an event of
    // response type 0.
    conn_.check(xcb_change_window_attributes_checked(c, root(), XCB_CW_EVENT_MASK, &mask));
}

XDesktop::~XDesktop() = default;

// Looks up names outside the fixed table. The first use of a name waits for the server, later ones
// come from extraAtoms_. A failure is not stored, so the next call asks again.
xcb_atom_t XDesktop::atom(const std::string& name) {
    if (const auto it = extraAtoms_.find(name); it != extraAtoms_.end()) {
        return it->second;
    }
    const auto r = conn_.reply(askAtom(raw(), name.c_str()), xcb_intern_atom_reply);
    if (!r) {
        return XCB_ATOM_NONE;
    }
    extraAtoms_.emplace(name, r.reply->atom);
    return r.reply->atom;
}

// Sends the request without waiting; property() must take the reply. `maxItems` counts 32-bit
// units. The type is left open, so property() checks the format itself.
xcb_get_property_cookie_t XDesktop::askProperty(xcb_window_t window, xcb_atom_t property,
                                                std::uint32_t maxItems) {
    return xcb_get_property(raw(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, maxItems);
}

// Has three outcomes: `error` set when the request failed, `present` false when there is no list
// of 32-bit values, and `present` true with the values, which may be an empty list.
XPropertyValues XDesktop::property(xcb_get_property_cookie_t cookie) {
    XPropertyValues out;
    const auto r = conn_.reply(cookie, xcb_get_property_reply);
    if (!r) {
        out.error = r.error;
        return out;
    }
    // The reply to a request for an absent property has no type. Items of 8 or 16 bits cannot be
    // read as 32-bit numbers and count as absent.
    if (r.reply->format != 32 || r.reply->type == XCB_ATOM_NONE) {
        return out;
    }
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.reply.get()));
    // The length is in bytes: 12 bytes are 3 values.
    const auto n = static_cast<std::size_t>(xcb_get_property_value_length(r.reply.get())) / 4;
    out.present = true;
    out.values.assign(v, v + n);
    return out;
}

// Marks what a property change outdates and leaves the reading to the next getter, so repeated
// changes between two uses cost one read.
void XDesktop::onProperty(const xcb_property_notify_event_t& e) {
    const XAtoms& a = atoms_;
    if (e.window == root()) {
        if (e.atom == a.activeWindow) {
            // Cleared before the listeners are told, so that one that calls activeWindow() makes a
            // new read and does not get the former window.
            activeValid_ = false;
            activeChanged_.notify();
        } else if (e.atom == a.clientListStacking) {
            stackingValid_ = false;
        } else if (e.atom == a.supportingWmCheck) {
            checkValid_ = false;
        } else {
            // The client list, the current desktop, the work areas
            // (_NET_WORKAREA, _GTK_WORKAREAS_D<n>) and whatever else the
            // window manager publishes when the usable space changes.
            if (e.atom == a.clientList) {
                clientsValid_ = false;
            } else if (e.atom == a.currentDesktop) {
                desktopValid_ = false;
            }
            areasValid_ = false;
        }
        return;
    }
    // Does not return: the check window may have cached facts as well.
    if (e.window == checkWindow_) {
        checkValid_ = false;
    }
    // Only the properties the facts are read from outdate them: a title or a
    // user time that changes often costs no new read.
    const xcb_atom_t read[] = {a.wmPid,
                               a.wmWindowType,
                               XCB_ATOM_WM_TRANSIENT_FOR,
                               a.wmState,
                               a.icccmWmState,
                               a.allowedActions,
                               XCB_ATOM_WM_NORMAL_HINTS,
                               a.frameExtents,
                               a.gtkFrameExtents,
                               a.wmDesktop,
                               a.strutPartial,
                               a.strut,
                               a.i3FloatingWindow};
    // Geometry stays cached, since a property change by itself moves nothing; a move arrives as a
    // structure event.
    if (std::find(std::begin(read), std::end(read), e.atom) != std::end(read)) {
        facts_.erase(e.window);
    }
    // These decide which struts count and how deep they are. The window need not be a listed
    // client: topLevelStruts watches others, whose changes arrive here too.
    if (e.atom == a.strut || e.atom == a.strutPartial || e.atom == a.wmDesktop) {
        areasValid_ = false;
    }
}

// The server may give the id to another window later, which must not inherit these entries.
// Geometries of other windows that had this one in their chain are handled by onStructure.
void XDesktop::onDestroy(xcb_window_t window) {
    facts_.erase(window);
    geometries_.erase(window);
    if (window == checkWindow_) {
        checkValid_ = false;
    }
}

// Sets the whole event mask this connection has on the window; masks of other clients are not
// touched. Doing it again for the same window changes nothing, so callers need not remember what
// they watch.
void XDesktop::watch(xcb_window_t window) {
    // Checked and discarded: a window that is already gone leaves no error
    // behind for the connection's event handlers.
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_discard_reply(
        raw(),
        xcb_change_window_attributes_checked(raw(), window, XCB_CW_EVENT_MASK, mask).sequence);
}

// Reads again just the root properties that are marked outdated. The local flags record which
// cookies were really sent, since an unsent one must not be waited for. After the loss of the
// connection the last known values stay.
void XDesktop::refreshRoot() {
    const bool check = !checkValid_;
    const bool active = !activeValid_;
    const bool clients = !clientsValid_;
    const bool stacking = !stackingValid_;
    const bool desktop = !desktopValid_;
    if (!(check || active || clients || stacking || desktop) || conn_.lost()) {
        return;
    }
    // The flags are set before the replies are read: an event routed later
    // that says a property changed since clears them again.
    xcb_get_property_cookie_t checkCookie{}, activeCookie{}, clientsCookie{}, stackingCookie{},
        desktopCookie{};
    if (check) {
        checkCookie = askProperty(root(), atoms_.supportingWmCheck, 1);
    }
    if (active) {
        activeCookie = askProperty(root(), atoms_.activeWindow, 1);
    }
    if (clients) {
        clientsCookie = askProperty(root(), atoms_.clientList);
    }
    if (stacking) {
        stackingCookie = askProperty(root(), atoms_.clientListStacking);
    }
    if (desktop) {
        desktopCookie = askProperty(root(), atoms_.currentDesktop, 1);
    }
    // Kept aside until the other replies are in, because checking this window takes a further
    // round trip.
    std::optional<xcb_window_t> checkWindow;
    if (check) {
        const auto v = first(property(checkCookie));
        checkWindow = v.value_or(XCB_WINDOW_NONE);
        checkValid_ = true;
    }
    if (active) {
        active_ = first(property(activeCookie)).value_or(XCB_WINDOW_NONE);
        activeValid_ = true;
    }
    if (clients) {
        // A list that is absent or could not be read counts as empty.
        clients_ = property(clientsCookie).values;
        clientsValid_ = true;
        // What is known of windows that are no longer managed goes.
        const auto unlisted = [&](const auto& entry) {
            return std::find(clients_.begin(), clients_.end(), entry.first) == clients_.end();
        };
        // Facts of windows outside the client list go too; a later facts() or prefetch() reads
        // them again.
        std::erase_if(facts_, unlisted);
        std::erase_if(geometries_, unlisted);
    }
    if (stacking) {
        stacking_ = property(stackingCookie).values;
        stackingValid_ = true;
    }
    if (desktop) {
        // Stays absent when nobody publishes it; refreshAreas then counts struts of windows on any
        // desktop.
        desktop_ = first(property(desktopCookie));
        desktopValid_ = true;
    }
    if (checkWindow) {
        checkWindow_ = *checkWindow;
        wmRunning_ = false;
        if (checkWindow_ != XCB_WINDOW_NONE) {
            // A window manager that died leaves the property behind; its
            // window is gone then. Watched first, so that its destruction
            // after the read below is heard of.
            watch(checkWindow_);
            const auto v = first(property(askProperty(checkWindow_, atoms_.supportingWmCheck, 1)));
            // A live check window carries the property too, pointing at itself. If the window is
            // gone, the optional is empty and unequal to any id; if the id now belongs to some
            // other window, the value does not match.
            wmRunning_ = v == checkWindow_;
        }
    }
}

bool XDesktop::windowManagerRunning() {
    refreshRoot();
    return wmRunning_;
}

// The name is read once per check window and then kept in wmName_; another check window leads to a
// new read. Empty when no window manager runs or the name cannot be read.
std::string XDesktop::windowManagerName() {
    if (!windowManagerRunning()) {
        return {};
    }
    if (namedWindow_ == checkWindow_) {
        return wmName_;
    }
    const xcb_atom_t name = atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    if (name == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) {
        return {};
    }
    // The length is in units of four bytes, so at most 1024 bytes of the name are read.
    const auto r = conn_.reply(xcb_get_property(conn_.raw(), 0, checkWindow_, name, utf8, 0, 256),
                               xcb_get_property_reply);
    // Returns before namedWindow_ is set, so that the next call tries again. An absent property
    // has format 0 and ends here as well.
    if (!r || r.reply->format != 8) {
        return {};
    }
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(r.reply.get()));
    namedWindow_ = checkWindow_;
    wmName_.assign(bytes, static_cast<std::size_t>(xcb_get_property_value_length(r.reply.get())));
    return wmName_;
}

xcb_window_t XDesktop::activeWindow() {
    refreshRoot();
    return active_;
}

// The reference is to the cached list, which a later refresh replaces; copy it to keep it across
// calls that may refresh.
const std::vector<xcb_window_t>& XDesktop::clients() {
    refreshRoot();
    return clients_;
}

const std::vector<xcb_window_t>& XDesktop::stacking() {
    refreshRoot();
    return stacking_;
}

// The test for XCB_WINDOW_NONE keeps "no window" from counting as a client even if the list holds
// a zero.
bool XDesktop::isClient(xcb_window_t window) {
    const auto& list = clients();
    return window != XCB_WINDOW_NONE && std::find(list.begin(), list.end(), window) != list.end();
}

std::optional<std::uint32_t> XDesktop::currentDesktop() {
    refreshRoot();
    return desktop_;
}

// Reads the window if it is not cached and returns a copy, so later events do not change the
// result. If the window could not be read, the result has `error` set and nothing else.
XWindowFacts XDesktop::facts(xcb_window_t window) {
    prefetch({window});
    if (const auto it = facts_.find(window); it != facts_.end()) {
        return it->second;
    }
    // A window that could not be read is not kept: its id may come back for
    // another window.
    constexpr std::uint8_t kBadWindow = 3;
    XWindowFacts gone;
    // lastError_ comes from the prefetch just made, which asked for this window alone. Without
    // one, the default XError with code 0 stands for a lost connection.
    gone.error = window == XCB_WINDOW_NONE ? XError{kBadWindow} : lastError_.value_or(XError{});
    return gone;
}

// Makes the next use read the window again. The geometry entry keeps its chain and loses only its
// sequence, so the next answer can be kept without walking up the tree once more.
void XDesktop::forget(xcb_window_t window) {
    facts_.erase(window);
    if (const auto it = geometries_.find(window); it != geometries_.end()) {
        it->second.sequence = 0;
    }
}

// Fills facts_ for the windows not cached yet, in two passes: the first sends the requests for the
// whole list, the second reads the replies in the same order. Many windows then cost little more
// waiting than one. Windows that cannot be read get no entry.
void XDesktop::prefetch(const std::vector<xcb_window_t>& windows) {
    struct Asked {
        xcb_window_t window;
        // Records whether resPid was sent; without X-Resource 1.2 that cookie is empty and must
        // not be waited for.
        bool res;
        xcb_res_query_client_ids_cookie_t resPid;
        xcb_get_property_cookie_t pid, type, transient, netState, icccmState, actions, hints, frame,
            gtk, desktop, strutPartial, strut, i3Floating;
    };
    std::vector<Asked> asked;
    for (const xcb_window_t w : windows) {
        // Passes over "no window", windows already cached, and repeats within the list.
        if (w == XCB_WINDOW_NONE || facts_.count(w) > 0 ||
            std::any_of(asked.begin(), asked.end(),
                        [&](const Asked& q) { return q.window == w; })) {
            continue;
        }
        // Watched before it is read, so that a change after the read is
        // heard of.
        watch(w);
        const XAtoms& a = atoms_;
        // The order must match the fields of Asked. The property cookies share one type, so the
        // compiler would not notice two that are swapped.
        Asked q{w,
                res12_,
                {},
                askProperty(w, a.wmPid, 1),
                askProperty(w, a.wmWindowType),
                askProperty(w, XCB_ATOM_WM_TRANSIENT_FOR, 1),
                askProperty(w, a.wmState),
                askProperty(w, a.icccmWmState, 2),
                askProperty(w, a.allowedActions),
                askProperty(w, XCB_ATOM_WM_NORMAL_HINTS, 18),
                askProperty(w, a.frameExtents, 4),
                askProperty(w, a.gtkFrameExtents, 4),
                askProperty(w, a.wmDesktop, 1),
                askProperty(w, a.strutPartial, 12),
                askProperty(w, a.strut, 4),
                askProperty(w, a.i3FloatingWindow, 1)};
        if (res12_) {
            // The client that created the window, and so its process.
            xcb_res_client_id_spec_t client{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            q.resPid = xcb_res_query_client_ids(raw(), 1, &client);
        }
        asked.push_back(q);
    }
    // Cleared first, so that it speaks of this call alone; facts() relies on that.
    lastError_.reset();
    for (const Asked& q : asked) {
        XWindowFacts f;
        // The replies are all taken before the test for a vanished window, so that none is left
        // waiting in xcb when the loop moves on.
        const XPropertyValues wmPid = property(q.pid);
        const XPropertyValues type = property(q.type);
        const XPropertyValues transient = property(q.transient);
        const XPropertyValues netState = property(q.netState);
        const XPropertyValues icccmState = property(q.icccmState);
        XPropertyValues actions = property(q.actions);
        XPropertyValues hints = property(q.hints);
        const XPropertyValues frame = property(q.frame);
        const XPropertyValues gtk = property(q.gtk);
        const XPropertyValues desktop = property(q.desktop);
        const XPropertyValues strutPartial = property(q.strutPartial);
        const XPropertyValues strut = property(q.strut);
        const XPropertyValues i3Floating = property(q.i3Floating);
        f.pid = takePid(q.resPid, q.res);
        // The error on this first property stands for the window as a whole. The other windows of
        // the batch are still read.
        if (wmPid.error) {
            lastError_ = wmPid.error;
            continue;  // gone
        }
        if (!f.pid) {
            // A client may leave _NET_WM_PID out or get it wrong, and it means
            // nothing for a client on another host: the server's word first.
            if (const auto v = first(wmPid); v && static_cast<std::int32_t>(*v) > 0) {
                f.pid = static_cast<std::int32_t>(*v);
            }
        }
        f.types = type.values;
        f.transient = first(transient).value_or(XCB_WINDOW_NONE) != XCB_WINDOW_NONE;
        f.states = netState.values;
        // WM_STATE is the window manager's word on iconic windows; the hidden
        // state stands in only where it is missing.
        const auto icccm = first(icccmState);
        // A present WM_STATE wins even against the hidden state: a value of 1 together with the
        // hidden atom is not iconic. f.states has to be filled before f.has() is called.
        f.iconic = icccm ? *icccm == kIconicState : f.has(atoms_.stateHidden);
        // Tells a published empty list of actions from none at all.
        f.actionsKnown = actions.present;
        f.actions = std::move(actions.values);
        f.normalHints = std::move(hints.values);
        f.frame = extentsOf(frame);
        f.framePublished = frame.present && frame.values.size() >= 4;
        f.i3Floating = i3Floating.present;
        f.gtk = extentsOf(gtk);
        f.desktop = first(desktop);
        f.strut = strutOf(strutPartial, strut);
        // Stored only once it is complete, so a window that vanished midway leaves no partial
        // entry.
        facts_[q.window] = std::move(f);
    }
}

// Takes the process id from the X-Resource reply; nothing when it was not asked, the request
// failed, or no positive id is given. prefetch then falls back on _NET_WM_PID.
std::optional<std::int32_t> XDesktop::takePid(xcb_res_query_client_ids_cookie_t cookie,
                                              bool asked) {
    if (!asked) {
        return std::nullopt;
    }
    const auto r = conn_.reply(cookie, xcb_res_query_client_ids_reply);
    if (!r) {
        return std::nullopt;
    }
    for (auto it = xcb_res_query_client_ids_ids_iterator(r.reply.get()); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
        // The length is checked before the value is read, since an entry may come without one.
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(it.data) >= 1) {
            const auto pid = static_cast<std::int32_t>(*xcb_res_client_id_value_value(it.data));
            return pid > 0 ? std::optional<std::int32_t>(pid) : std::nullopt;
        }
    }
    return std::nullopt;
}

// The primary monitor comes first when RandR names one. The reference is to the cached list, which
// a later refresh replaces.
const std::vector<XRect>& XDesktop::monitors() {
    refreshMonitors();
    return monitors_;
}

// Area i belongs to monitor i of monitors(), because refreshAreas builds the areas from that list.
const std::vector<XRect>& XDesktop::workAreas() {
    refreshAreas();
    return workAreas_;
}

void XDesktop::refreshMonitors() {
    if (monitorsValid_ || conn_.lost()) {
        return;
    }
    monitorsValid_ = true;
    // The areas are cut from the monitors, so they go out of date together. refreshAreas therefore
    // calls this before it looks at areasValid_.
    areasValid_ = false;
    std::vector<XRect> monitors;
    std::optional<std::size_t> primary;
    if (randr15_) {
        if (const auto r = conn_.reply(xcb_randr_get_monitors(raw(), root(), 1),
                                       xcb_randr_get_monitors_reply)) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r.reply.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t& m = *it.data;
                if (m.width == 0 || m.height == 0) {
                    continue;
                }
                if (m.primary && !primary) {
                    // The index is counted in the filtered list, so empty monitors skipped earlier
                    // do not shift it.
                    primary = monitors.size();
                }
                monitors.push_back({m.x, m.y, m.width, m.height});
            }
        }
    }
    if (primary && *primary != 0) {
        // Moves the primary monitor to the front and keeps the others in order: A, B, C with the
        // primary at 2 becomes C, A, B.
        std::rotate(monitors.begin(), monitors.begin() + static_cast<std::ptrdiff_t>(*primary),
                    monitors.begin() + static_cast<std::ptrdiff_t>(*primary) + 1);
    }
    // Also reached when the request failed or listed only empty monitors, so the list has at least
    // one entry after a refresh.
    if (monitors.empty()) {
        monitors.push_back({0, 0, rootWidth_, rootHeight_});
    }
    monitors_ = std::move(monitors);
}

// Takes the first source that is there: per-monitor areas for the current desktop, else struts
// together with _NET_WORKAREA. The two refreshes come first because they supply the desktop, the
// clients and the monitors, and may themselves outdate the areas.
void XDesktop::refreshAreas() {
    refreshRoot();
    refreshMonitors();
    if (areasValid_ || conn_.lost()) {
        return;
    }
    areasValid_ = true;
    // A window manager that keeps a work area per monitor knows best.
    xcb_atom_t gtkAtom = XCB_ATOM_NONE;
    if (desktop_) {
        // Each desktop has a property of its own: desktop 2 reads _GTK_WORKAREAS_D2. atom() keeps
        // the numbers, so going back to a desktop does not intern the name again.
        gtkAtom = atom("_GTK_WORKAREAS_D" + std::to_string(*desktop_));
    }
    xcb_get_property_cookie_t gtkCookie{};
    if (gtkAtom != XCB_ATOM_NONE) {
        gtkCookie = askProperty(root(), gtkAtom);
    }
    const auto workAreaCookie = askProperty(root(), atoms_.workArea);
    const XPropertyValues published =
        gtkAtom != XCB_ATOM_NONE ? property(gtkCookie) : XPropertyValues{};
    // Read even if the per-monitor areas are then used, because the reply to a sent request has to
    // be taken.
    const XPropertyValues workArea = property(workAreaCookie);

    if (published.present && published.values.size() >= 4) {
        // Monitors that no published rectangle touches keep their full size.
        std::vector<XRect> areas = monitors_;
        for (std::size_t m = 0; m < monitors_.size(); ++m) {
            std::int64_t best = 0;
            // The values are groups of four: x, y, width, height. An incomplete group at the end
            // is left out.
            for (std::size_t i = 0; i + 3 < published.values.size(); i += 4) {
                const XRect r{static_cast<std::int32_t>(published.values[i]),
                              static_cast<std::int32_t>(published.values[i + 1]),
                              static_cast<std::int32_t>(published.values[i + 2]),
                              static_cast<std::int32_t>(published.values[i + 3])};
                // A rectangle may touch several monitors; the one that shares the largest area
                // with this monitor is taken and cut to it, so that no area reaches into a
                // neighbour.
                if (const auto o = overlap(r, monitors_[m]); o > best) {
                    best = o;
                    areas[m] = intersection(r, monitors_[m]);
                }
            }
        }
        workAreas_ = std::move(areas);
        return;
    }
    // Struts of the listed clients on the current desktop (or on all) ...
    std::vector<XStrut> struts;
    const std::vector<xcb_window_t> clients = clients_;
    prefetch(clients);
    for (const xcb_window_t w : clients) {
        // Windows that vanished before they could be read have no entry here.
        const auto it = facts_.find(w);
        if (it == facts_.end() || !it->second.strut) {
            continue;
        }
        const XWindowFacts& f = it->second;
        // Skipped only when both desktops are known and differ: with desktop 1 current, a window
        // on 0 is left out, while one without _NET_WM_DESKTOP counts.
        if (desktop_ && f.desktop && *f.desktop != kAllDesktops && *f.desktop != *desktop_) {
            continue;
        }
        struts.push_back(*f.strut);
    }
    // ... and of what else is shown: window managers keep their own panels
    // out of the client list (icewm's taskbar, i3bar).
    const std::vector<XStrut> shown = topLevelStruts();
    // A client found both ways gives its strut twice, which does no harm: applyStrut takes the
    // deepest reservation, not the sum.
    struts.insert(struts.end(), shown.begin(), shown.end());
    // _NET_WORKAREA holds one rectangle per desktop.
    std::optional<XRect> bound;
    // On desktop 2 the rectangle starts at value 8, so at least 12 values are needed. With fewer,
    // the struts alone decide.
    const std::size_t at = 4 * static_cast<std::size_t>(desktop_.value_or(0));
    if (workArea.present && workArea.values.size() >= at + 4) {
        bound = XRect{static_cast<std::int32_t>(workArea.values[at]),
                      static_cast<std::int32_t>(workArea.values[at + 1]),
                      static_cast<std::int32_t>(workArea.values[at + 2]),
                      static_cast<std::int32_t>(workArea.values[at + 3])};
    }
    workAreas_ = usableAreas(monitors_, rootWidth_, rootHeight_, struts, bound);
}

// Walks down from the root's children, one level of the tree at a time, and collects the struts of
// viewable windows. Requests for a level are sent together, so the waiting grows with the depth
// more than with the number of windows. Nothing below a client window is visited.
std::vector<XStrut> XDesktop::topLevelStruts() {
    std::vector<XStrut> out;
    const auto tree = conn_.reply(xcb_query_tree(raw(), root()), xcb_query_tree_reply);
    if (!tree) {
        return out;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.reply.get());
    std::vector<xcb_window_t> level(children,
                                    children + xcb_query_tree_children_length(tree.reply.get()));
    // A client sits at most two windows deep in a frame: icewm keeps its
    // taskbar in a window of its own within its frame.
    constexpr int kDepth = 3;
    for (int depth = 0; depth < kDepth && !level.empty(); ++depth) {
        struct Asked {
            xcb_window_t window;
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_property_cookie_t wmState, strutPartial, strut;
        };
        std::vector<Asked> asked;
        asked.reserve(level.size());
        for (const xcb_window_t w : level) {
            asked.push_back(
                {w, xcb_get_window_attributes(raw(), w), askProperty(w, atoms_.icccmWmState, 1),
                 askProperty(w, atoms_.strutPartial, 12), askProperty(w, atoms_.strut, 4)});
        }
        std::vector<xcb_window_t> frames;
        for (const Asked& q : asked) {
            // The four replies are taken before a window is skipped, so that none stays behind in
            // xcb.
            const auto attributes = conn_.reply(q.attributes, xcb_get_window_attributes_reply);
            const XPropertyValues wmState = property(q.wmState);
            const XPropertyValues partial = property(q.strutPartial);
            const XPropertyValues strut = property(q.strut);
            // Viewable: mapped, and so is everything it sits in.
            if (!attributes || attributes.reply->map_state != XCB_MAP_STATE_VIEWABLE) {
                continue;
            }
            // ICCCM 4.1.3.1: the window manager puts WM_STATE on the client
            // windows it manages, never on its frames.
            const bool client = wmState.present;
            // Being watched, these windows report a changed strut or an unmapping, and that
            // outdates the areas.
            if (depth == 0 || client) {
                watch(q.window);
            }
            if (const auto s = strutOf(partial, strut)) {
                // No desktop is compared here: a viewable window is being shown now.
                out.push_back(*s);
            }
            if (!client) {
                frames.push_back(q.window);
            }
        }
        std::vector<xcb_query_tree_cookie_t> trees;
        trees.reserve(frames.size());
        for (const xcb_window_t f : frames) {
            trees.push_back(xcb_query_tree(raw(), f));
        }
        // The next level consists of the children of this level's frames; the walk ends early when
        // there are none.
        level.clear();
        for (const auto cookie : trees) {
            if (const auto t = conn_.reply(cookie, xcb_query_tree_reply)) {
                const xcb_window_t* inner = xcb_query_tree_children(t.reply.get());
                level.insert(level.end(), inner,
                             inner + xcb_query_tree_children_length(t.reply.get()));
            }
        }
    }
    return out;
}

// Marks the work areas as outdated when a window that may carry a strut appears, disappears or
// changes its parent. The type is masked as in structureWindow, so that sent events count.
void XDesktop::onTopLevel(const xcb_generic_event_t& e) {
    // Map and unmap notifications come for the root's children and for the
    // windows read; the others matter where they take a window off the root.
    switch (e.response_type & 0x7f) {
        case XCB_MAP_NOTIFY:
        case XCB_UNMAP_NOTIFY:
            areasValid_ = false;
            break;
        case XCB_REPARENT_NOTIFY:
            // `event` is the window the notification was selected on. The root there means that
            // the window left the root or came to it; the same change heard through the window
            // itself does not count.
            if (reinterpret_cast<const xcb_reparent_notify_event_t&>(e).event == root()) {
                areasValid_ = false;
            }
            break;
        case XCB_DESTROY_NOTIFY:
            if (reinterpret_cast<const xcb_destroy_notify_event_t&>(e).event == root()) {
                areasValid_ = false;
            }
            break;
        default:
            break;
    }
}

// Measures what the window manager put around a window by comparing it with its outermost ancestor
// below the root. Nothing when a reply fails; just the border when the window sits directly in the
// root. The result is not cached.
std::optional<XMeasuredFrame> XDesktop::measureFrame(xcb_window_t window) {
    const auto geometryCookie = xcb_get_geometry(raw(), window);
    const auto originCookie = xcb_translate_coordinates(raw(), window, root(), 0, 0);
    std::uint32_t sequence = 0;
    const std::vector<xcb_window_t> chain = ancestors(window, sequence);
    const auto g = conn_.reply(geometryCookie, xcb_get_geometry_reply);
    const auto o = conn_.reply(originCookie, xcb_translate_coordinates_reply);
    if (!g || !o || chain.empty()) {
        return std::nullopt;
    }
    XMeasuredFrame out;
    out.border = g.reply->border_width;
    // The chain ends at the child of the root. If that is the window itself, there is nothing
    // around it.
    if (chain.back() == window) {
        return out;  // not reparented: no frame
    }
    const auto f = conn_.reply(xcb_get_geometry(raw(), chain.back()), xcb_get_geometry_reply);
    if (!f) {
        return std::nullopt;
    }
    // A child of the root has its position relative to the root, at the
    // outer corner of its border.
    const std::int32_t frameBorder = f.reply->border_width;
    // The size in a geometry reply leaves the border out, so it is added on both sides.
    const XRect frame{f.reply->x, f.reply->y, f.reply->width + 2 * frameBorder,
                      f.reply->height + 2 * frameBorder};
    const XRect client{o.reply->dst_x, o.reply->dst_y, g.reply->width, g.reply->height};
    // Example: a frame at 100,100 of 810x640 around a client at 105,130 of 800x600 gives left 5,
    // right 910 - 905 = 5, top 30, bottom 740 - 730 = 10. A client that sticks out of its frame
    // gives 0 on that side, not a negative number.
    out.extents = {std::max(0, client.x - frame.x), std::max(0, frame.right() - client.right()),
                   std::max(0, client.y - frame.y), std::max(0, frame.bottom() - client.bottom())};
    return out;
}

// Sends without waiting, so that a caller can ask for many windows before reading; pass each
// result to geometry() once. The translation is needed because the position in a geometry reply is
// relative to the parent, which may be a frame.
XDesktop::GeometryRequest XDesktop::askGeometry(xcb_window_t window) {
    return {window, xcb_get_geometry(raw(), window),
            xcb_translate_coordinates(raw(), window, root(), 0, 0)};
}

// Reads the two replies and returns the window's inside in root coordinates, without its border.
// On failure the cached entry goes and, if wanted, `error` says why.
std::optional<XRect> XDesktop::geometry(GeometryRequest request, std::optional<XError>* error) {
    const auto g = conn_.reply(request.geometry, xcb_get_geometry_reply);
    const auto o = conn_.reply(request.origin, xcb_translate_coordinates_reply);
    if (!g || !o) {
        if (error != nullptr) {
            *error = g ? o.error : g.error;
        }
        geometries_.erase(request.window);
        return std::nullopt;
    }
    const XRect rect{o.reply->dst_x, o.reply->dst_y, g.reply->width, g.reply->height};
    const auto it = geometries_.find(request.window);
    if (it == geometries_.end()) {
        // The frames are watched only from now on: a move between this answer
        // and the watches would go unheard, so this answer is not kept; the
        // next one is.
        std::uint32_t chainSequence = 0;
        if (auto chain = ancestors(request.window, chainSequence); !chain.empty()) {
            // Sequence 0 marks the rectangle as not usable by knownGeometry; the entry holds the
            // chain that the next answer needs.
            geometries_.emplace(request.window,
                                KnownGeometry{rect, 0, chainSequence, std::move(chain)});
        }
        return rect;
    }
    it->second.rect = rect;
    // The earlier of the two requests: a move between them counts as later than the answer and so
    // outdates it.
    it->second.sequence = request.geometry.sequence;
    return rect;
}

// Tells how much of a cached geometry an event spoils. The whole chain is searched, since moving a
// frame moves the client in it even if the client itself has no event. A tree change is measured
// against the reading of the chain, other events against the reading of the rectangle.
XDesktop::Outdated XDesktop::outdates(const xcb_generic_event_t& e, const KnownGeometry& known) {
    const xcb_window_t w = structureWindow(e);
    if (w == XCB_WINDOW_NONE || !contains(known.chain, w)) {
        return Outdated::nothing;
    }
    // A window of the chain that went or moved elsewhere in the tree leaves
    // the chain wrong, unless the chain was read after that.
    if (changesTree(e)) {
        return after(e.full_sequence, known.chainSequence) ? Outdated::chain : Outdated::nothing;
    }
    // Example: with a rectangle read at 500, an event numbered 498 is already contained in it, and
    // one numbered 503 outdates it. Sequence 0 means there is no rectangle left to outdate.
    return known.sequence != 0 && after(e.full_sequence, known.sequence) ? Outdated::geometry
                                                                         : Outdated::nothing;
}

// Answers from the cache without a round trip, or not at all. Events that have arrived but are not
// routed yet are looked at first, so a move already reported is not missed.
std::optional<XRect> XDesktop::knownGeometry(xcb_window_t window) {
    const auto it = geometries_.find(window);
    if (it == geometries_.end() || it->second.sequence == 0) {
        return std::nullopt;
    }
    Outdated worst = Outdated::nothing;
    (void)conn_.arrived([&](const xcb_generic_event_t& e) {
        // The match function is used to look through the events; it accepts one only when nothing
        // worse can follow. std::max relies on Outdated being ordered nothing, geometry, chain.
        worst = std::max(worst, outdates(e, it->second));
        return worst == Outdated::chain;
    });
    if (worst == Outdated::chain) {
        // The event itself stays queued. When onStructure gets it later, a chain read in the
        // meantime has a higher number and is kept.
        geometries_.erase(it);
        return std::nullopt;
    }
    if (worst == Outdated::geometry) {
        it->second.sequence = 0;
        return std::nullopt;
    }
    return it->second.rect;
}

// Goes through all entries, because a window can be part of several chains.
void XDesktop::onStructure(const xcb_generic_event_t& e) {
    for (auto it = geometries_.begin(); it != geometries_.end();) {
        switch (outdates(e, it->second)) {
            case Outdated::chain:
                it = geometries_.erase(it);
                // Goes on with the loop without the increment below, since erase has already
                // returned the next entry.
                continue;
            case Outdated::geometry:
                it->second.sequence = 0;
                break;
            case Outdated::nothing:
                break;
        }
        ++it;
    }
}

// The window itself first, then its parents up to the child of the root, with one round trip per
// level. Empty for the root, after a failed request, or when more than 16 windows are stacked.
std::vector<xcb_window_t> XDesktop::ancestors(xcb_window_t window, std::uint32_t& sequence) {
    std::vector<xcb_window_t> chain;
    for (xcb_window_t w = window; w != root();) {
        // Watched before the tree is read, so that a reparenting after the
        // read is heard of.
        watch(w);
        chain.push_back(w);
        const auto cookie = xcb_query_tree(raw(), w);
        if (chain.size() == 1) {
            // The number of the first request covers the whole walk: a reparenting while the upper
            // levels are still being read counts as later, and the chain is dropped.
            sequence = cookie.sequence;
        }
        const auto tree = conn_.reply(cookie, xcb_query_tree_reply);
        if (!tree || chain.size() > 16) {
            return {};
        }
        w = tree.reply->parent;
    }
    return chain;
}

}  // namespace kadorina
