#pragma once

#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "listeners.h"
#include "subscription.h"
#include "x_connection.h"

namespace kadorina {

// The atoms of EWMH and ICCCM that the window backends use, interned once.
struct XAtoms {
    xcb_atom_t supportingWmCheck = XCB_ATOM_NONE;
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    xcb_atom_t clientList = XCB_ATOM_NONE;
    xcb_atom_t clientListStacking = XCB_ATOM_NONE;
    xcb_atom_t currentDesktop = XCB_ATOM_NONE;
    xcb_atom_t wmDesktop = XCB_ATOM_NONE;
    xcb_atom_t wmPid = XCB_ATOM_NONE;
    xcb_atom_t wmWindowType = XCB_ATOM_NONE;
    xcb_atom_t typeNormal = XCB_ATOM_NONE;
    xcb_atom_t typeDialog = XCB_ATOM_NONE;
    xcb_atom_t typeUtility = XCB_ATOM_NONE;
    xcb_atom_t typeToolbar = XCB_ATOM_NONE;
    xcb_atom_t typeMenu = XCB_ATOM_NONE;
    xcb_atom_t typeSplash = XCB_ATOM_NONE;
    xcb_atom_t typeDock = XCB_ATOM_NONE;
    xcb_atom_t typeDesktop = XCB_ATOM_NONE;
    // Types of windows that are rarely managed (popups, tooltips, ...).
    xcb_atom_t typeDropdownMenu = XCB_ATOM_NONE;
    xcb_atom_t typePopupMenu = XCB_ATOM_NONE;
    xcb_atom_t typeTooltip = XCB_ATOM_NONE;
    xcb_atom_t typeNotification = XCB_ATOM_NONE;
    xcb_atom_t typeCombo = XCB_ATOM_NONE;
    xcb_atom_t typeDnd = XCB_ATOM_NONE;
    xcb_atom_t wmState = XCB_ATOM_NONE;  // _NET_WM_STATE
    xcb_atom_t stateMaximizedVert = XCB_ATOM_NONE;
    xcb_atom_t stateMaximizedHorz = XCB_ATOM_NONE;
    xcb_atom_t stateFullscreen = XCB_ATOM_NONE;
    xcb_atom_t stateHidden = XCB_ATOM_NONE;
    xcb_atom_t stateModal = XCB_ATOM_NONE;
    xcb_atom_t icccmWmState = XCB_ATOM_NONE;  // WM_STATE
    xcb_atom_t frameExtents = XCB_ATOM_NONE;
    xcb_atom_t gtkFrameExtents = XCB_ATOM_NONE;
    xcb_atom_t moveResizeWindow = XCB_ATOM_NONE;
    xcb_atom_t allowedActions = XCB_ATOM_NONE;
    xcb_atom_t actionMove = XCB_ATOM_NONE;
    xcb_atom_t actionResize = XCB_ATOM_NONE;
    xcb_atom_t actionMaximizeHorz = XCB_ATOM_NONE;
    xcb_atom_t actionMaximizeVert = XCB_ATOM_NONE;
    xcb_atom_t strut = XCB_ATOM_NONE;
    xcb_atom_t strutPartial = XCB_ATOM_NONE;
    xcb_atom_t workArea = XCB_ATOM_NONE;  // _NET_WORKAREA
    // i3 marks the client windows it lets float (i3 User's Guide).
    xcb_atom_t i3FloatingWindow = XCB_ATOM_NONE;
};

// A rectangle in root window pixels (origin top-left, y downward).
struct XRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    std::int32_t right() const { return x + width; }
    std::int32_t bottom() const { return y + height; }
    friend bool operator==(const XRect&, const XRect&) = default;
};

// The four widths of a frame around a window, as _NET_FRAME_EXTENTS orders them.
struct XExtents {
    std::int32_t left = 0;
    std::int32_t right = 0;
    std::int32_t top = 0;
    std::int32_t bottom = 0;
};

// What a window reserves along the root window's edges, as
// _NET_WM_STRUT_PARTIAL orders it: the widths at the left, right, top and
// bottom edges, then the first and last row or column each of them covers
// (both inclusive).
using XStrut = std::array<std::uint32_t, 12>;

// The part of each of `monitors` (root pixels) that windows may use: the
// monitor less the bands that `struts` reserve along the root window's
// edges where a band reaches into that monitor, and less what
// `workArea` (_NET_WORKAREA: the root less everything the window manager
// keeps clear, one rectangle for all monitors) takes off beyond what the
// struts explain. Along an edge where the struts reserve less than the work
// area does, something the struts do not tell of (a panel of the window
// manager's own) reserves a band as deep as the work area says; it counts
// for the monitors it reaches, as a strut would. So a strut on a small
// monitor, which the work area applies to every monitor, cuts no larger one,
// while a reservation only the work area tells of is honoured. Never widens
// what the struts leave; a reservation that would leave nothing of a monitor
// is not honoured. Same length as `monitors`.
std::vector<XRect> usableAreas(const std::vector<XRect>& monitors, std::int32_t rootWidth,
                               std::int32_t rootHeight, const std::vector<XStrut>& struts,
                               const std::optional<XRect>& workArea);

// What a window manager's frame measures around a client window that has no
// _NET_FRAME_EXTENTS: the extents as they would be published (from the
// client's area inside its border), and the client's border width.
struct XMeasuredFrame {
    XExtents extents;
    std::int32_t border = 0;
};

// The 32-bit items of a property read with `XDesktop::askProperty`.
struct XPropertyValues {
    // The request failed; BadWindow means the window is gone.
    std::optional<XError> error;
    // The property exists and holds 32-bit items.
    bool present = false;
    std::vector<std::uint32_t> values;
};

// What a top-level client window's properties say about it.
struct XWindowFacts {
    // Set when the window could not be read: it is gone (or the connection is).
    std::optional<XError> error;
    std::optional<std::int32_t> pid;
    std::vector<std::uint32_t> types;   // _NET_WM_WINDOW_TYPE
    bool transient = false;             // WM_TRANSIENT_FOR names a window
    std::vector<std::uint32_t> states;  // _NET_WM_STATE
    bool iconic = false;                // WM_STATE, else _NET_WM_STATE_HIDDEN
    bool actionsKnown = false;          // _NET_WM_ALLOWED_ACTIONS is set
    std::vector<std::uint32_t> actions;
    std::vector<std::uint32_t> normalHints;  // WM_NORMAL_HINTS (ICCCM WM_SIZE_HINTS)
    XExtents frame;                          // _NET_FRAME_EXTENTS
    bool framePublished = false;             // _NET_FRAME_EXTENTS is set
    bool i3Floating = false;                 // I3_FLOATING_WINDOW is set
    XExtents gtk;                            // _GTK_FRAME_EXTENTS
    std::optional<std::uint32_t> desktop;    // _NET_WM_DESKTOP
    // _NET_WM_STRUT_PARTIAL, or _NET_WM_STRUT in that form.
    std::optional<XStrut> strut;

    bool has(xcb_atom_t state) const;
    bool maximized(const XAtoms& a) const {
        return has(a.stateMaximizedHorz) || has(a.stateMaximizedVert);
    }
};

// What the X server, RandR and the window manager publish about the desktop,
// shared by the window backends on one connection.
//
// What changes rarely is kept and brought up to date by the events that
// announce its change: the window manager's presence, the active window,
// the client lists, the current desktop, the monitors and their work areas,
// and the properties of client windows (with the pid of their process). The
// work areas follow the struts of every top-level window that is mapped, not
// only of the clients the window manager lists: a window appearing or going
// among the root window's children, or a strut changing on one of those
// read, tells that they changed.
// Since the server sends events in order, everything that changed before an
// event (a hot key press, say) is known when that event is handled; a change
// made after it may be missed until the main loop has routed its event, a
// race the caller has anyway. Window geometry and the pointer change without
// events to us and are always asked anew.
//
// Main thread only; must not outlive its connection. It selects property
// and structure events on the root window (and the structure events of its
// children) and on the windows it reads, in addition to whatever this
// connection selects there already.
class XDesktop {
  public:
    explicit XDesktop(XConnection& conn);
    ~XDesktop();
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    XConnection& conn() const { return conn_; }
    xcb_connection_t* raw() const { return conn_.raw(); }
    xcb_window_t root() const { return conn_.root(); }
    const XAtoms& atoms() const { return atoms_; }
    // Interns an atom not in XAtoms (once per name); XCB_ATOM_NONE on failure.
    xcb_atom_t atom(const std::string& name);

    // Properties asked and taken in two steps, so that independent questions
    // share one round trip.
    xcb_get_property_cookie_t askProperty(xcb_window_t window, xcb_atom_t property,
                                          std::uint32_t maxItems = 4096);
    XPropertyValues property(xcb_get_property_cookie_t cookie);

    // Whether an EWMH window manager runs: the root's _NET_SUPPORTING_WM_CHECK
    // names a window that names itself the same way.
    bool windowManagerRunning();
    // The running EWMH window manager's name: _NET_WM_NAME of its check
    // window ("GNOME Shell", "Xfwm4", "KWin", "Openbox", "i3", …); empty when
    // none runs or it gives none. Read once per check window.
    std::string windowManagerName();
    // _NET_ACTIVE_WINDOW as published, which may name a window that is gone;
    // XCB_WINDOW_NONE when none.
    xcb_window_t activeWindow();
    // _NET_CLIENT_LIST (mapping order) and _NET_CLIENT_LIST_STACKING (bottom
    // to top).
    const std::vector<xcb_window_t>& clients();
    const std::vector<xcb_window_t>& stacking();
    bool isClient(xcb_window_t window);
    std::optional<std::uint32_t> currentDesktop();

    // The facts of `window`, read with one round trip when not known; with
    // `error` set when it cannot be read.
    XWindowFacts facts(xcb_window_t window);
    // Reads what is not known yet of all of `windows` in one round trip.
    void prefetch(const std::vector<xcb_window_t>& windows);
    // Forgets what is known of `window`, e.g. after asking the window manager
    // to change it: the next read asks again.
    void forget(xcb_window_t window);

    // The monitors, primary first (RandR's primary, else the first RandR
    // lists; the root window when RandR has none), and the part of each
    // that windows may use, in root pixels. Same length; never empty while
    // the connection lives.
    //
    // The part that windows may use is the monitor's work area where the
    // window manager publishes one per monitor (_GTK_WORKAREAS_D<desktop>);
    // else `usableAreas` of the struts (_NET_WM_STRUT_PARTIAL, else
    // _NET_WM_STRUT) of the listed clients on the current desktop and of
    // every mapped top-level window (a child of the root, or the client
    // window within one that is a window manager's frame: ICCCM WM_STATE
    // marks it), bounded by _NET_WORKAREA of the current desktop.
    const std::vector<XRect>& monitors();
    const std::vector<XRect>& workAreas();

    // The window's position on the root window and its size (client area).
    struct GeometryRequest {
        xcb_window_t window = XCB_WINDOW_NONE;
        xcb_get_geometry_cookie_t geometry{};
        xcb_translate_coordinates_cookie_t origin{};
    };
    GeometryRequest askGeometry(xcb_window_t window);
    // Absent (with `error` set) when the window is gone.
    std::optional<XRect> geometry(GeometryRequest request, std::optional<XError>* error = nullptr);
    // The last geometry read of `window`, while nothing the server has sent
    // since tells of a change to it or to a window it sits in (its frames
    // up to the root are watched once it has been read). Events carry the
    // sequence number of the last request the server had handled, so one
    // that the answer already took into account does not count.
    std::optional<XRect> knownGeometry(xcb_window_t window);

    // The frame around `window` as the server has it, for a window manager
    // that does not publish _NET_FRAME_EXTENTS (i3): the frame is the
    // window's ancestor that is a child of the root window, borders
    // included; none when the window is such a child itself. Asked anew on
    // every call; absent when the window is gone.
    std::optional<XMeasuredFrame> measureFrame(xcb_window_t window);

    // Called, from the main loop, when _NET_ACTIVE_WINDOW changes.
    Subscription onActiveWindowChange(std::function<void()> callback) {
        return activeChanged_.add(std::move(callback));
    }

  private:
    void refreshRoot();
    void refreshMonitors();
    void refreshAreas();
    // The struts of the mapped top-level windows; the windows read are
    // watched, so that a strut set later is heard of.
    std::vector<XStrut> topLevelStruts();
    // Notes what a change among the windows that may hold struts does to
    // the work areas.
    void onTopLevel(const xcb_generic_event_t& event);
    std::optional<std::int32_t> takePid(xcb_res_query_client_ids_cookie_t cookie, bool asked);
    void watch(xcb_window_t window);
    void onProperty(const xcb_property_notify_event_t& e);
    void onDestroy(xcb_window_t window);
    // A window changed in a way that may move what lies within it: the
    // geometries the event outdates are dropped.
    void onStructure(const xcb_generic_event_t& event);
    // `window` and the windows it sits in, up to the root's child, watched;
    // empty when the tree cannot be read. `sequence` is set to that of the
    // first request that read the tree.
    std::vector<xcb_window_t> ancestors(xcb_window_t window, std::uint32_t& sequence);

    struct KnownGeometry {
        XRect rect;
        std::uint32_t sequence = 0;       // of the request that read it; 0: not to be trusted
        std::uint32_t chainSequence = 0;  // of the first request that read the chain
        std::vector<xcb_window_t> chain;  // the window and what it sits in
    };
    // What an event of one of its windows makes of a known geometry, in
    // rising order of harm.
    enum class Outdated { nothing, geometry, chain };
    static Outdated outdates(const xcb_generic_event_t& event, const KnownGeometry& known);

    XConnection& conn_;
    XAtoms atoms_;
    std::map<std::string, xcb_atom_t> extraAtoms_;
    bool randr15_ = false;
    bool res12_ = false;

    // Root properties, each valid until an event says it changed.
    bool checkValid_ = false;
    bool wmRunning_ = false;
    xcb_window_t checkWindow_ = XCB_WINDOW_NONE;
    // The name read from that window, while it is the check window.
    xcb_window_t namedWindow_ = XCB_WINDOW_NONE;
    std::string wmName_;
    bool activeValid_ = false;
    xcb_window_t active_ = XCB_WINDOW_NONE;
    bool clientsValid_ = false;
    std::vector<xcb_window_t> clients_;
    bool stackingValid_ = false;
    std::vector<xcb_window_t> stacking_;
    bool desktopValid_ = false;
    std::optional<std::uint32_t> desktop_;

    std::map<xcb_window_t, XWindowFacts> facts_;
    std::map<xcb_window_t, KnownGeometry> geometries_;
    // Why the latest prefetch could not read a window.
    std::optional<XError> lastError_;
    // The root window's size, as its ConfigureNotify last told (RandR
    // changes it).
    std::int32_t rootWidth_ = 0;
    std::int32_t rootHeight_ = 0;
    bool monitorsValid_ = false;
    bool areasValid_ = false;
    std::vector<XRect> monitors_;
    std::vector<XRect> workAreas_;

    Listeners<> activeChanged_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace kadorina
