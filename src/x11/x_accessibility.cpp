#include "x_accessibility.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

namespace kadorina {

namespace {

using Clock = std::chrono::steady_clock;

// ICCCM 4.1.2.3: WM_SIZE_HINTS flags and the offsets of the fields used.
constexpr std::uint32_t kPMinSize = 1U << 4;
constexpr std::uint32_t kPMaxSize = 1U << 5;
constexpr std::size_t kHintMinWidth = 5;
constexpr std::size_t kHintMaxWidth = 7;
// EWMH _NET_MOVERESIZE_WINDOW: gravity in the low byte, then which of x, y,
// width and height are given, then the source (2: a pager or other tool
// acting for the user, which window managers obey more readily than the
// application itself).
constexpr std::uint32_t kNorthWestGravity = 1;
constexpr std::uint32_t kStaticGravity = 10;
constexpr std::uint32_t kGravityBits = 0xFF;
constexpr std::uint32_t kMoveResizeX = 1U << 8;
constexpr std::uint32_t kMoveResizeY = 1U << 9;
constexpr std::uint32_t kMoveResizeWidth = 1U << 10;
constexpr std::uint32_t kMoveResizeHeight = 1U << 11;
constexpr std::uint32_t kSourcePager = 2;
// EWMH _NET_WM_STATE actions.
constexpr std::uint32_t kStateRemove = 0;
// X coordinates and sizes are 16-bit on the wire of ConfigureWindow, which
// is what the window manager makes of a request in the end.
constexpr double kMinCoordinate = -32768;
constexpr double kMaxCoordinate = 32767;

// EWMH _NET_WM_DESKTOP: on every desktop.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFFU;

bool contains(const std::vector<std::uint32_t>& values, xcb_atom_t atom) {
    return atom != XCB_ATOM_NONE && std::find(values.begin(), values.end(), atom) != values.end();
}

// EWMH: the first type a window lists that is known counts; a window with
// none is normal, or a dialog when it is transient for another.
std::string_view subroleOf(const XWindowFacts& f, const XAtoms& a) {
    const bool transient = f.transient;
    if (f.has(a.stateModal)) {
        return ax::kDialogSubrole;
    }
    for (const std::uint32_t t : f.types) {
        if (t == XCB_ATOM_NONE) {
            continue;
        }
        if (t == a.typeNormal) {
            return transient ? ax::kDialogSubrole : ax::kStandardWindowSubrole;
        }
        if (t == a.typeDialog) {
            return ax::kDialogSubrole;
        }
        if (t == a.typeUtility || t == a.typeToolbar || t == a.typeMenu) {
            return ax::kFloatingWindowSubrole;
        }
        if (t == a.typeDock || t == a.typeDesktop || t == a.typeSplash || t == a.typeDropdownMenu ||
            t == a.typePopupMenu || t == a.typeTooltip || t == a.typeNotification ||
            t == a.typeCombo || t == a.typeDnd) {
            return ax::kUnknownSubrole;
        }
    }
    return transient ? ax::kDialogSubrole : ax::kStandardWindowSubrole;
}

AXError errorOf(const XError& e) {
    if (e.lostConnection()) {
        return AXError::cannotComplete;
    }
    // BadWindow, BadDrawable, BadMatch on a window that went away.
    return AXError::invalidElement;
}

// The frame the user sees, in root coordinates: the client window with the
// window manager's frame around it, less a client-side shadow.
XRect visibleFrame(const XRect& client, const XWindowFacts& f) {
    return {client.x - f.frame.left + f.gtk.left, client.y - f.frame.top + f.gtk.top,
            client.width + f.frame.left + f.frame.right - f.gtk.left - f.gtk.right,
            client.height + f.frame.top + f.frame.bottom - f.gtk.top - f.gtk.bottom};
}

void sendToRoot(XConnection& conn, xcb_window_t window, xcb_atom_t type,
                const std::array<std::uint32_t, 5>& data) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = type;
    std::copy(data.begin(), data.end(), message.data.data32);
    xcb_send_event(conn.raw(), 0, conn.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
}

}  // namespace

XAccessibility::XAccessibility(XDesktop& desktop) : desktop_(desktop), conn_(desktop.conn()) {}

XAccessibility::~XAccessibility() {
    if (conn_.lost()) {
        return;
    }
    // Writes made are writes sent, even when nothing read after them.
    sendAll();
    dropPrefetch();
    if (syncWindow_ != XCB_WINDOW_NONE) {
        xcb_destroy_window(conn_.raw(), syncWindow_);
    }
    conn_.flush();
}

bool XAccessibility::isProcessTrusted() {
    ++calls_;
    return desktop_.windowManagerRunning();
}

bool XAccessibility::isProcessTrustedWithPrompt(bool /*prompt*/) {
    // There is no permission to ask for: a window manager runs or it does not.
    return isProcessTrusted();
}

AXElement XAccessibility::createApplication(std::int32_t pid) {
    ++calls_;
    return AXElement::application(pid);
}

AXError XAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
    ++calls_;
    if (!std::isfinite(seconds) || seconds < 0) {
        return AXError::illegalArgument;
    }
    if (seconds == 0) {
        timeouts_.erase(element);
        return AXError::success;
    }
    // Handles are made anew for every snap and never released, so the table
    // would only grow; the timeouts it holds are a few snaps' worth, and an
    // element that loses its entry falls back to the default.
    if (timeouts_.size() >= 64 && timeouts_.find(element) == timeouts_.end()) {
        timeouts_.clear();
    }
    timeouts_[element] = seconds;
    return AXError::success;
}

std::chrono::milliseconds XAccessibility::timeoutOf(const AXElement& element) const {
    const auto it = timeouts_.find(element);
    const float seconds = it == timeouts_.end() ? kDefaultTimeout : it->second;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0F)));
}

XWindowFacts XAccessibility::factsWithFrame(xcb_window_t window, XMeasuredFrame* measured) {
    XWindowFacts f = desktop_.facts(window);
    if (!f.error && !f.framePublished) {
        if (const auto m = desktop_.measureFrame(window)) {
            f.frame = m->extents;
            if (measured != nullptr) {
                *measured = *m;
            }
        }
    }
    return f;
}

bool XAccessibility::processExists(std::int32_t pid) const {
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

AXResult<AXValue> XAccessibility::copyAttributeValue(const AXElement& element,
                                                     std::string_view attribute) {
    ++calls_;
    if (conn_.lost()) {
        return AXResult<AXValue>::fail(AXError::cannotComplete);
    }
    if (element.isApplication()) {
        if (attribute == ax::kFocusedWindow) {
            return focusedWindow(element);
        }
        if (attribute == ax::kMainWindow) {
            return mainWindow(element);
        }
        return AXResult<AXValue>::fail(AXError::attributeUnsupported);
    }
    return windowAttribute(element, attribute);
}

AXResult<AXValue> XAccessibility::focusedWindow(const AXElement& app) {
    const xcb_window_t window = desktop_.activeWindow();
    // _NET_ACTIVE_WINDOW may still name a window that has been destroyed.
    if (desktop_.isClient(window) && desktop_.facts(window).pid == app.pid()) {
        prefetch(window);
        return AXResult<AXValue>::ok(AXElement::window(app.pid(), window));
    }
    return AXResult<AXValue>::fail(processExists(app.pid()) ? AXError::noValue
                                                            : AXError::invalidElement);
}

AXResult<AXValue> XAccessibility::mainWindow(const AXElement& app) {
    const XAtoms& a = desktop_.atoms();
    const std::vector<xcb_window_t> stacking = desktop_.stacking();
    const auto current = desktop_.currentDesktop();
    desktop_.prefetch(stacking);
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
        const XWindowFacts f = desktop_.facts(*it);
        if (f.error || f.pid != app.pid() || f.iconic) {
            continue;
        }
        if (current && f.desktop && *f.desktop != kAllDesktops && *f.desktop != *current) {
            continue;  // on another desktop: out of sight
        }
        if (subroleOf(f, a) == ax::kStandardWindowSubrole) {
            prefetch(*it);
            return AXResult<AXValue>::ok(AXElement::window(app.pid(), *it));
        }
    }
    return AXResult<AXValue>::fail(processExists(app.pid()) ? AXError::noValue
                                                            : AXError::invalidElement);
}

std::optional<XRect> XAccessibility::geometry(xcb_window_t window, bool forSize,
                                              std::optional<XError>& error) {
    // Callers read a frame as its position and then its size: the size is
    // taken from the same answer when nothing came between the two calls.
    if (forSize && lastPosition_.window == window && lastPosition_.call + 1 == calls_) {
        const XRect rect = lastPosition_.rect;
        lastPosition_ = {};
        return rect;
    }
    // An answer asked for ahead is taken while no event has been routed
    // since: every change after it is then still queued, where the check
    // below sees it.
    if (prefetch_ && prefetch_->window == window && prefetch_->routed == conn_.routed()) {
        const auto request = prefetch_->request;
        prefetch_.reset();
        std::optional<XError> ignored;
        (void)desktop_.geometry(request, &ignored);
    } else {
        dropPrefetch();
    }
    // Nothing has moved it since it was last read: no need to ask.
    if (const auto known = desktop_.knownGeometry(window)) {
        if (const XWindowFacts f = desktop_.facts(window); f.error) {
            error = f.error;
            return std::nullopt;
        }
        lastPosition_ = forSize ? LastPosition{} : LastPosition{window, *known, calls_};
        return known;
    }
    // Asked before the facts, so that both come back in one round trip.
    const auto request = desktop_.askGeometry(window);
    const XWindowFacts f = desktop_.facts(window);
    auto rect = desktop_.geometry(request, &error);
    if (rect && f.error) {
        error = f.error;  // gone between the two answers
        rect.reset();
    }
    lastPosition_ = rect && !forSize ? LastPosition{window, *rect, calls_} : LastPosition{};
    return rect;
}

AXResult<AXValue> XAccessibility::windowAttribute(const AXElement& element,
                                                  std::string_view attribute) {
    const bool isSize = attribute == ax::kSize;
    const bool isPosition = attribute == ax::kPosition;
    if (!isSize && !isPosition && attribute != ax::kSubrole && attribute != ax::kFullScreen &&
        attribute != ax::kMinimized) {
        return AXResult<AXValue>::fail(AXError::attributeUnsupported);
    }
    const auto window = static_cast<xcb_window_t>(element.windowId());
    awaitWrites(element);
    const XAtoms& a = desktop_.atoms();
    if (isSize || isPosition) {
        std::optional<XError> error;
        const auto client = geometry(window, isSize, error);
        if (!client) {
            return AXResult<AXValue>::fail(errorOf(error.value_or(XError{})));
        }
        const XRect v = visibleFrame(*client, factsWithFrame(window));
        if (isSize) {
            return AXResult<AXValue>::ok(
                Size{static_cast<double>(v.width), static_cast<double>(v.height)});
        }
        const XRect& primary = desktop_.monitors().front();
        return AXResult<AXValue>::ok(
            Point{static_cast<double>(v.x - primary.x), static_cast<double>(v.y - primary.y)});
    }
    const XWindowFacts f = desktop_.facts(window);
    if (f.error) {
        return AXResult<AXValue>::fail(errorOf(*f.error));
    }
    if (attribute == ax::kSubrole) {
        return AXResult<AXValue>::ok(std::string(subroleOf(f, a)));
    }
    if (attribute == ax::kFullScreen) {
        return AXResult<AXValue>::ok(f.has(a.stateFullscreen));
    }
    return AXResult<AXValue>::ok(f.iconic);
}

AXResult<bool> XAccessibility::isAttributeSettable(const AXElement& element,
                                                   std::string_view attribute) {
    ++calls_;
    if (conn_.lost()) {
        return AXResult<bool>::fail(AXError::cannotComplete);
    }
    if (element.isApplication()) {
        return AXResult<bool>::ok(false);
    }
    awaitWrites(element);
    const XWindowFacts f = desktop_.facts(static_cast<xcb_window_t>(element.windowId()));
    if (f.error) {
        return AXResult<bool>::fail(errorOf(*f.error));
    }
    const bool isSize = attribute == ax::kSize;
    const bool isPosition = attribute == ax::kPosition;
    if (!isSize && !isPosition) {
        return AXResult<bool>::ok(false);
    }
    // i3 publishes no allowed actions; it moves and resizes only the windows
    // it lets float, and says which those are.
    if (!f.i3Floating && desktop_.windowManagerName() == "i3") {
        return AXResult<bool>::ok(false);
    }
    const XAtoms& a = desktop_.atoms();
    // Window managers take moving and resizing away from a maximised window;
    // it can still be restored first, which a write does.
    const bool restorable =
        f.maximized(a) && (!f.actionsKnown || contains(f.actions, a.actionMaximizeHorz) ||
                           contains(f.actions, a.actionMaximizeVert));
    if (isPosition) {
        return AXResult<bool>::ok(!f.actionsKnown || contains(f.actions, a.actionMove) ||
                                  restorable);
    }
    const auto& h = f.normalHints;
    const bool fixedSize = h.size() > kHintMaxWidth + 1 && (h[0] & kPMinSize) &&
                           (h[0] & kPMaxSize) && h[kHintMinWidth] == h[kHintMaxWidth] &&
                           h[kHintMinWidth + 1] == h[kHintMaxWidth + 1];
    return AXResult<bool>::ok(
        !fixedSize && (!f.actionsKnown || contains(f.actions, a.actionResize) || restorable));
}

AXError XAccessibility::setAttributeValue(const AXElement& element, std::string_view attribute,
                                          const AXValue& value) {
    ++calls_;
    if (conn_.lost()) {
        return AXError::cannotComplete;
    }
    if (element.isApplication()) {
        return AXError::attributeUnsupported;
    }
    const bool isSize = attribute == ax::kSize;
    const bool isPosition = attribute == ax::kPosition;
    if (!isSize && !isPosition) {
        return AXError::attributeUnsupported;
    }
    double first = 0;
    double second = 0;
    if (const Size* s = std::get_if<Size>(&value); s != nullptr && isSize) {
        first = s->width;
        second = s->height;
    } else if (const Point* p = std::get_if<Point>(&value); p != nullptr && isPosition) {
        first = p->x;
        second = p->y;
    } else {
        return AXError::illegalArgument;
    }
    if (!std::isfinite(first) || !std::isfinite(second)) {
        return AXError::illegalArgument;
    }
    if (const auto error = prepareWrites(element)) {
        return *error;
    }
    const auto window = static_cast<xcb_window_t>(element.windowId());
    const PendingWrites& w = pending_.at(window);
    const auto whole = [](double v, double lo) {
        return static_cast<std::int32_t>(std::clamp(std::round(v), lo, kMaxCoordinate));
    };
    std::array<std::uint32_t, 5> data{};
    std::uint32_t flags = (w.measured ? kStaticGravity : kNorthWestGravity) | (kSourcePager << 12);
    if (isSize) {
        // The request names the client window's size; the frame adds the
        // window manager's decorations, and client-side shadows are not seen.
        flags |= kMoveResizeWidth | kMoveResizeHeight;
        const std::int32_t width =
            whole(first, 1) - w.frame.left - w.frame.right + w.gtk.left + w.gtk.right;
        const std::int32_t height =
            whole(second, 1) - w.frame.top - w.frame.bottom + w.gtk.top + w.gtk.bottom;
        data[3] = static_cast<std::uint32_t>(std::max(width, 1));
        data[4] = static_cast<std::uint32_t>(std::max(height, 1));
    } else {
        // With NorthWest gravity the position is the frame's top-left corner,
        // which lies outside the visible frame by the client-side shadow.
        // With Static gravity it is the client window's outer corner
        // (ICCCM 4.1.2.3), inside the frame by the measured extents less the
        // client's border, which the extents take in.
        flags |= kMoveResizeX | kMoveResizeY;
        std::int32_t dx = w.primary.x - w.gtk.left;
        std::int32_t dy = w.primary.y - w.gtk.top;
        if (w.measured) {
            dx += w.frame.left - w.border;
            dy += w.frame.top - w.border;
        }
        data[1] = static_cast<std::uint32_t>(whole(first, kMinCoordinate) + dx);
        data[2] = static_cast<std::uint32_t>(whole(second, kMinCoordinate) + dy);
    }
    data[0] = flags;
    pending_.at(window).unsent.push_back(data);
    if (!sendPosted_) {
        sendPosted_ = true;
        conn_.dispatch().post([this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock()) {
                sendPosted_ = false;
                sendAll();
                conn_.flush();
            }
        });
    }
    return AXError::success;
}

std::optional<XAccessibility::MoveResize> XAccessibility::jointOf(
    const std::vector<MoveResize>& writes) {
    const auto has = [](const MoveResize& d, std::uint32_t bits) { return (d[0] & bits) == bits; };
    constexpr std::uint32_t kMove = kMoveResizeX | kMoveResizeY;
    constexpr std::uint32_t kResize = kMoveResizeWidth | kMoveResizeHeight;
    if (writes.empty()) {
        return std::nullopt;
    }
    MoveResize joint{};
    joint[0] = (writes.front()[0] & kGravityBits) | (kSourcePager << 12);
    for (const auto& d : writes) {
        if (has(d, kMove)) {
            joint[0] |= kMove;
            joint[1] = d[1];
            joint[2] = d[2];
        }
        if (has(d, kResize)) {
            joint[0] |= kResize;
            joint[3] = d[3];
            joint[4] = d[4];
        }
    }
    if (writes.size() < 2 || !has(joint, kMove | kResize)) {
        return std::nullopt;
    }
    return joint;
}

void XAccessibility::send(xcb_window_t window, PendingWrites& writes) {
    const xcb_atom_t type = desktop_.atoms().moveResizeWindow;
    if (const auto joint = jointOf(writes.unsent)) {
        sendToRoot(conn_, window, type, *joint);
    }
    for (const auto& d : writes.unsent) {
        sendToRoot(conn_, window, type, d);
    }
    writes.unsent.clear();
}

void XAccessibility::sendAll() {
    for (auto& [window, writes] : pending_) {
        send(window, writes);
    }
}

std::optional<AXError> XAccessibility::prepareWrites(const AXElement& element) {
    const auto window = static_cast<xcb_window_t>(element.windowId());
    if (const auto it = pending_.find(window); it != pending_.end()) {
        if (it->second.lastCall + 1 == calls_) {
            it->second.lastCall = calls_;
            return std::nullopt;  // read at the first write of this batch
        }
        // Writes with other calls between them are no batch: what the
        // earlier ones did is waited for and the window read again.
        awaitWrites(element);
    }
    lastPosition_ = {};
    dropPrefetch();
    const auto deadline = Clock::now() + timeoutOf(element);
    XWindowFacts f = desktop_.facts(window);
    if (f.error) {
        return errorOf(*f.error);
    }
    const XAtoms& a = desktop_.atoms();
    if (f.maximized(a)) {
        unmaximize(window, deadline);
        // Restoring changes the frame (openbox drops the side borders of a
        // maximised window): the extents are read again.
        desktop_.forget(window);
        f = desktop_.facts(window);
        if (f.error) {
            return errorOf(*f.error);
        }
    }
    PendingWrites writes;
    writes.frame = f.frame;
    writes.gtk = f.gtk;
    writes.primary = desktop_.monitors().front();
    writes.lastCall = calls_;
    if (!f.framePublished) {
        XMeasuredFrame measured{f.frame, 0};
        (void)factsWithFrame(window, &measured);
        writes.frame = measured.extents;
        writes.measured = true;
        writes.border = measured.border;
    }
    pending_[window] = std::move(writes);
    return std::nullopt;
}

void XAccessibility::unmaximize(xcb_window_t window, Clock::time_point deadline) {
    const XAtoms& a = desktop_.atoms();
    // XDesktop watches the properties of every window it read, this one too.
    sendToRoot(conn_, window, a.wmState,
               {kStateRemove, a.stateMaximizedVert, a.stateMaximizedHorz, kSourcePager, 0});
    conn_.flush();
    const auto isStateChange = [&](const xcb_generic_event_t& e) {
        if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
            return false;
        }
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        return p.window == window && p.atom == a.wmState;
    };
    for (;;) {
        // The state may change before the rest of the restore is done
        // (openbox sets _NET_WM_STATE first, the frame extents after): the
        // window manager is waited for before each look at it, so that what
        // is read next is the restored window.
        syncWithWindowManager(deadline);
        desktop_.forget(window);
        const XWindowFacts f = desktop_.facts(window);
        if (f.error || !f.maximized(a)) {
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !conn_.waitForEvent(isStateChange, left)) {
            break;
        }
    }
}

void XAccessibility::awaitWrites(const AXElement& element) {
    const auto window = static_cast<xcb_window_t>(element.windowId());
    const auto it = pending_.find(window);
    if (it == pending_.end()) {
        return;
    }
    PendingWrites writes = std::move(it->second);
    pending_.erase(it);
    lastPosition_ = {};
    const auto deadline = Clock::now() + timeoutOf(element);
    const xcb_atom_t type = desktop_.atoms().moveResizeWindow;
    if (const auto joint = jointOf(writes.unsent)) {
        // The window manager handles each message in turn before it flushes
        // what it did: the writes as made go out only when the joint one
        // did not put the client window where it was meant to be.
        sendToRoot(conn_, window, type, *joint);
        syncWithWindowManager(deadline);
        desktop_.forget(window);
        const std::int32_t originX = writes.measured ? writes.border : writes.frame.left;
        const std::int32_t originY = writes.measured ? writes.border : writes.frame.top;
        const XRect meant{static_cast<std::int32_t>((*joint)[1]) + originX,
                          static_cast<std::int32_t>((*joint)[2]) + originY,
                          static_cast<std::int32_t>((*joint)[3]),
                          static_cast<std::int32_t>((*joint)[4])};
        const auto request = desktop_.askGeometry(window);
        (void)desktop_.facts(window);  // read again in the same round trip
        if (desktop_.geometry(request) == meant) {
            return;
        }
    }
    for (const auto& d : writes.unsent) {
        sendToRoot(conn_, window, type, d);
    }
    syncWithWindowManager(deadline);
    // What the window manager changed meanwhile is announced by events that
    // are routed only after this call: what is known of the window is read
    // again.
    desktop_.forget(window);
}

void XAccessibility::syncWithWindowManager(Clock::time_point deadline) {
    if (!ensureSyncWindow()) {
        // Nothing tells when the window manager is done; at least the server
        // has seen every request.
        conn_.reply(xcb_get_input_focus(conn_.raw()), xcb_get_input_focus_reply);
        return;
    }
    // The window manager redirects the configure requests of top-level
    // windows, its own or not, and serves those of windows it does not
    // manage as asked (ICCCM 4.1.5): the ConfigureNotify of the private
    // window comes once it has got through everything sent before. Each
    // sync asks for a width of its own, so there is always a change to
    // report, and answers to earlier syncs that timed out (or were never
    // served) are told apart from this one.
    syncWidth_ = syncWidth_ % kSyncWidths + 1;
    xcb_configure_window(conn_.raw(), syncWindow_, XCB_CONFIG_WINDOW_WIDTH, &syncWidth_);
    conn_.flush();
    const auto isAnswer = [&](const xcb_generic_event_t& e) {
        if ((e.response_type & 0x7f) != XCB_CONFIGURE_NOTIFY) {
            return false;
        }
        const auto& c = reinterpret_cast<const xcb_configure_notify_event_t&>(e);
        return c.window == syncWindow_ && c.width == syncWidth_;
    };
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0) {
        (void)conn_.waitForEvent(isAnswer, left);
    }
}

void XAccessibility::prefetch(xcb_window_t window) {
    if (prefetch_ && prefetch_->window == window && prefetch_->routed == conn_.routed()) {
        return;
    }
    if (desktop_.knownGeometry(window)) {
        return;
    }
    dropPrefetch();
    prefetch_ = Prefetch{window, desktop_.askGeometry(window), conn_.routed()};
}

void XAccessibility::dropPrefetch() {
    if (!prefetch_) {
        return;
    }
    // Answers nobody waits for are thrown away as they come, errors included.
    xcb_discard_reply(conn_.raw(), prefetch_->request.geometry.sequence);
    xcb_discard_reply(conn_.raw(), prefetch_->request.origin.sequence);
    prefetch_.reset();
}

bool XAccessibility::ensureSyncWindow() {
    if (syncWindow_ != XCB_WINDOW_NONE) {
        return true;
    }
    xcb_connection_t* c = conn_.raw();
    const xcb_window_t w = xcb_generate_id(c);
    // Never mapped, so the window manager never manages it; not
    // override-redirect, so that its configure requests go through the
    // window manager.
    const std::uint32_t values[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    const auto cookie = xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, w, conn_.root(), -1, -1,
                                                  syncWidth_, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                                  XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
    if (conn_.check(cookie)) {
        return false;
    }
    syncWindow_ = w;
    return true;
}

}  // namespace kadorina
