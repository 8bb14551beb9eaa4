#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "listeners.h"
#include "ports/dispatch.h"

namespace kadorina {

// Frees what xcb hands out with malloc (events, replies, errors).
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
using XEventPtr = std::unique_ptr<xcb_generic_event_t, XcbFree>;
template <class Reply>
using XReplyPtr = std::unique_ptr<Reply, XcbFree>;

// An X protocol error, or the loss of the connection, as a value.
struct XError {
    std::uint8_t code = 0;  // X error code (10 is BadAccess); 0 when the connection is lost
    std::uint8_t majorOpcode = 0;
    std::uint16_t minorOpcode = 0;
    std::uint32_t resourceId = 0;

    static constexpr std::uint8_t kBadAccess = 10;
    bool lostConnection() const { return code == 0; }
};

template <class Reply>
struct XResult {
    XReplyPtr<Reply> reply;       // set when the request succeeded
    std::optional<XError> error;  // set otherwise
    explicit operator bool() const { return reply != nullptr; }
};

// The program's one connection to the X server, shared by every X11 backend.
//
// Threads: main thread only; every callback below runs on the main thread.
//
// Event loop: whoever runs the main loop watches `fd()` and calls
// `dispatchPending()` when it is readable, and calls `dispatchQueued()` each
// time before the loop goes to sleep (xcb may have read events off the socket
// while it waited for a reply; the fd does not become readable for those).
// Events are routed, in the order the server sent them, to the handlers
// subscribed to their response type. Waiting for a reply or for one event
// (`waitForEvent`) never drops other events: they stay queued and are routed
// later, from the main loop, never inside the wait.
//
// Errors are values: checked requests and replies report an `XError`; errors
// of unchecked requests are routed as events of response type 0. Nothing
// here installs a process-wide handler or throws.
//
// Loss: once the server is gone (killed, or the connection broken), every
// request reports a lost connection, `dispatchPending` returns false, and the
// `onLost` callback is posted once. The main loop should then stop watching
// the fd. The object stays usable (every operation is a harmless no-op) until
// it is destroyed.
class XConnection {
  public:
    using EventHandler = std::function<void(const xcb_generic_event_t&)>;
    using EventMatch = std::function<bool(const xcb_generic_event_t&)>;

    // Connects to `display` (nullptr: $DISPLAY). Absent when that fails;
    // `error` then says why.
    static std::unique_ptr<XConnection> open(Dispatch& dispatch, const char* display = nullptr,
                                             std::string* error = nullptr);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    xcb_connection_t* raw() const { return conn_; }
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }
    int fd() const { return fd_; }
    Dispatch& dispatch() const { return dispatch_; }

    // Reads what the server sent and routes every queued event. Returns false
    // once the connection is lost.
    bool dispatchPending();
    // Routes the events xcb already holds in memory, without reading the
    // socket. Cheap; for the moment before the main loop sleeps.
    bool dispatchQueued();
    // Sends buffered requests. False once the connection is lost.
    bool flush();

    bool lost();
    // How many events have been routed so far. An answer read while this
    // count stood still has heard of nothing that happened since.
    std::uint64_t routed() const { return routed_; }
    void setOnLost(std::function<void()> onLost) { onLost_ = std::move(onLost); }

    // Routes every event whose response type (the SendEvent bit cleared) is
    // `responseType` to `handler` until the subscription ends; an extension's
    // events are numbered from its `first_event` (see `extension`). Handlers
    // may subscribe, unsubscribe and make requests; a nested wait keeps
    // events in order.
    Subscription subscribe(std::uint8_t responseType, EventHandler handler);
    // What the server says of an extension (its opcode, first event and first
    // error), asked once per connection; nullptr when the server lacks it. A
    // request of a missing extension would close the whole connection, so
    // this is checked before any is made.
    const xcb_query_extension_reply_t* extension(xcb_extension_t* extension);

    // Waits for a checked request's outcome: nothing when it succeeded.
    std::optional<XError> check(xcb_void_cookie_t cookie);

    // Waits for a reply: `reply(xcb_get_property(c, ...), xcb_get_property_reply)`.
    template <class Reply, class Cookie>
    XResult<Reply> reply(Cookie cookie,
                         Reply* (*fetch)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
        xcb_generic_error_t* raw = nullptr;
        XResult<Reply> result;
        result.reply.reset(fetch(conn_, cookie, &raw));
        result.error = takeError(raw);
        if (!result.reply && !result.error) {
            result.error = XError{};
        }
        keepQueued();
        return result;
    }

    // Waits at most `timeout` for the first event that `match` accepts and
    // returns it (unrouted). Every other event that arrives meanwhile is kept
    // and routed later from the main loop. Absent on timeout or loss.
    XEventPtr waitForEvent(const EventMatch& match, std::chrono::milliseconds timeout);

    // Whether an event that `match` accepts has arrived and is not routed
    // yet: reads what the socket holds, without waiting and without routing.
    bool arrived(const EventMatch& match);

    // Takes the events xcb read while someone waited on this connection with
    // plain xcb calls (e.g. another library's reply function), so that they
    // are routed from the main loop. Call after such waits.
    void keepQueued();

  private:
    XConnection(xcb_connection_t* conn, const xcb_screen_t* screen, Dispatch& dispatch);

    std::optional<XError> takeError(xcb_generic_error_t* error);
    void route();
    void scheduleRoute();
    bool noticeLoss();

    xcb_connection_t* conn_;
    const xcb_screen_t* screen_;
    int fd_;
    Dispatch& dispatch_;
    std::deque<XEventPtr> queue_;
    std::map<std::uint8_t, Listeners<const xcb_generic_event_t&>> routes_;
    std::function<void()> onLost_;
    std::uint64_t routed_ = 0;
    bool routing_ = false;
    bool routeScheduled_ = false;
    bool lost_ = false;
    // Posted work holds this weakly: it does nothing once the connection is gone.
    std::shared_ptr<XConnection*> self_;
};

}  // namespace kadorina
