/*
 * Opens a connection to the X server, checks requests for errors and delivers events to
 * subscribers. Whatever the means of reading, events end up in one queue, and only route() hands
 * them from there to the handlers by event type. Calls that wait for an answer can make xcb read
 * events as a side effect; those are queued and routed later from the main loop, so that no
 * handler runs inside such a call. A broken connection is noticed by whichever call meets it
 * first, remembered for good and reported once through a posted task.
 */
#include "x_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kadorina {

namespace {

std::string describeConnectionError(int code) {
    switch (code) {
        case XCB_CONN_ERROR:
            return "the connection to the X server failed (socket, pipe or stream error)";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "an extension the connection needs is missing";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "request too long";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "the display name could not be parsed";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "the display has no such screen";
        default:
            return "the X server could not be reached";
    }
}

// Clears a flag when the scope ends, however it ends.
class FlagScope {
  public:
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;
    ~FlagScope() { flag_ = false; }

  private:
    bool& flag_;
};

}  // namespace

std::unique_ptr<XConnection> XConnection::open(Dispatch& dispatch, const char* display,
                                               std::string* error) {
    int screenNumber = 0;
    xcb_connection_t* conn = xcb_connect(display, &screenNumber);
    // xcb_connect returns an object even when it fails, so the failed one too has to be released
    // with xcb_disconnect.
    if (const int code = xcb_connection_has_error(conn); code != 0) {
        if (error != nullptr) {
            *error = describeConnectionError(code);
        }
        xcb_disconnect(conn);
        return nullptr;
    }
    // Steps to the screen the display name chose: number 1 takes one step. With two screens,
    // number 2 takes two steps, leaves rem at 0 and is refused below.
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    if (it.rem == 0) {
        if (error != nullptr) {
            *error = describeConnectionError(XCB_CONN_CLOSED_INVALID_SCREEN);
        }
        xcb_disconnect(conn);
        return nullptr;
    }
    return std::unique_ptr<XConnection>(new XConnection(conn, it.data, dispatch));
}

XConnection::XConnection(xcb_connection_t* conn, const xcb_screen_t* screen, Dispatch& dispatch)
    : conn_(conn),
      screen_(screen),
      fd_(xcb_get_file_descriptor(conn)),
      dispatch_(dispatch),
      self_(std::make_shared<XConnection*>(this)) {}

XConnection::~XConnection() {
    // Tasks already posted hold self_ weakly; with it gone they do nothing instead of using a
    // destroyed connection.
    self_.reset();
    queue_.clear();
    xcb_disconnect(conn_);
}

bool XConnection::dispatchPending() {
    if (noticeLoss()) {
        return false;
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        queue_.emplace_back(event);
    }
    route();
    flush();
    return !noticeLoss();
}

bool XConnection::dispatchQueued() {
    if (noticeLoss()) {
        return false;
    }
    // Takes only what xcb has already read, without touching the socket, unlike dispatchPending().
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn_)) {
        queue_.emplace_back(event);
    }
    route();
    flush();
    return !noticeLoss();
}

bool XConnection::flush() {
    if (noticeLoss()) {
        return false;
    }
    const bool sent = xcb_flush(conn_) > 0;
    return sent && !noticeLoss();
}

bool XConnection::lost() {
    return noticeLoss();
}

bool XConnection::noticeLoss() {
    if (lost_) {
        return true;
    }
    if (xcb_connection_has_error(conn_) == 0) {
        return false;
    }
    // Set before posting, so that later calls return early and the loss is reported once.
    lost_ = true;
    dispatch_.post([weak = std::weak_ptr<XConnection*>(self_)] {
        const auto self = weak.lock();
        if (self && (*self)->onLost_) {
            // The copy keeps the callable alive while it runs, even if it replaces onLost_ or
            // destroys the connection.
            const auto onLost = (*self)->onLost_;
            onLost();
        }
    });
    return true;
}

Subscription XConnection::subscribe(std::uint8_t responseType, EventHandler handler) {
    // The top bit marks events made with SendEvent. Masking it lets both kinds share a route: a
    // sent ClientMessage of type 161 becomes 33.
    return routes_[static_cast<std::uint8_t>(responseType & 0x7f)].add(std::move(handler));
}

const xcb_query_extension_reply_t* XConnection::extension(xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn_, extension);
    // Waiting for the answer may have read events off the socket.
    keepQueued();
    return data != nullptr && data->present ? data : nullptr;
}

std::optional<XError> XConnection::takeError(xcb_generic_error_t* error) {
    if (error == nullptr) {
        return std::nullopt;
    }
    XError out{error->error_code, error->major_code, error->minor_code, error->resource_id};
    std::free(error);
    return out;
}

std::optional<XError> XConnection::check(xcb_void_cookie_t cookie) {
    // Blocks until the server has answered, and needs the cookie of a checked request.
    auto error = takeError(xcb_request_check(conn_, cookie));
    keepQueued();
    if (!error && noticeLoss()) {
        // xcb answers "no error" for every request once the connection is broken.
        error = XError{};
    }
    return error;
}

void XConnection::keepQueued() {
    // Events xcb has already read no longer make the socket readable, so without this they could
    // sit unnoticed until more data came.
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn_)) {
        queue_.emplace_back(event);
    }
    noticeLoss();
    scheduleRoute();
}

void XConnection::scheduleRoute() {
    if (routing_ || routeScheduled_ || queue_.empty()) {
        return;  // a running route takes the new events too
    }
    routeScheduled_ = true;
    dispatch_.post([weak = std::weak_ptr<XConnection*>(self_)] {
        if (const auto self = weak.lock()) {
            (*self)->routeScheduled_ = false;
            (*self)->route();
            (*self)->flush();
        }
    });
}

void XConnection::route() {
    if (routing_) {
        return;  // called from inside a handler: the running loop goes on with the queue
    }
    const FlagScope scope(routing_);
    while (!queue_.empty()) {
        const XEventPtr event = std::move(queue_.front());
        // The event leaves the queue before its handlers run, because a handler may wait for
        // events and so change the queue.
        queue_.pop_front();
        ++routed_;
        const auto it = routes_.find(static_cast<std::uint8_t>(event->response_type & 0x7f));
        if (it != routes_.end()) {
            it->second.notify(*event);
        }
    }
}

bool XConnection::arrived(const EventMatch& match) {
    if (noticeLoss()) {
        return false;
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        queue_.emplace_back(event);
    }
    scheduleRoute();
    // The match stays queued and still reaches its handlers, whereas waitForEvent() takes it out.
    return std::any_of(queue_.begin(), queue_.end(), [&](const XEventPtr& e) { return match(*e); });
}

XEventPtr XConnection::waitForEvent(const EventMatch& match, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    XEventPtr found;
    // An event that arrived before the wait began and is not routed yet counts.
    if (const auto it = std::find_if(queue_.begin(), queue_.end(),
                                     [&](const XEventPtr& e) { return match(*e); });
        it != queue_.end()) {
        found = std::move(*it);
        queue_.erase(it);
    }
    while (!found && !noticeLoss()) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_)) {
            XEventPtr event(raw);
            if (match(*event)) {
                found = std::move(event);
                break;
            }
            queue_.push_back(std::move(event));
        }
        if (found) {
            break;
        }
        // Rounded up, so that 0.4 ms left polls for 1 ms rather than ending the wait early. A zero
        // timeout still gets one look at the socket above.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Requests still in the output buffer must go out before sleeping, or the event they
        // should cause would never come.
        if (left <= 0 || xcb_flush(conn_) <= 0) {
            break;
        }
        pollfd pfd{fd_, POLLIN, 0};
        // A signal only restarts the loop, with the time left worked out again from the deadline.
        if (::poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
    }
    // Events passed over during the wait are in the queue in order of arrival; this schedules
    // their routing on every way out.
    keepQueued();
    return found;
}

}  // namespace kadorina
