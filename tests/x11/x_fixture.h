#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "poll_loop.h"
#include "x_client.h"
#include "x_connection.h"
#include "x_keymap.h"
#include "x_loop.h"
#include "x_session.h"

namespace kadorina::testing {

// One X connection of the backend run by a poll loop on the test's thread,
// the way the application's main loop runs it.
struct XStack {
    PollLoop loop;
    std::unique_ptr<XConnection> conn;
    std::unique_ptr<XKeymap> keymap;
    bool lost = false;

    // Connects to `display` (nullptr: $DISPLAY). Check `conn` and `keymap`.
    explicit XStack(const char* display = nullptr, XKeymap::Options options = {}) {
        std::string error;
        conn = openOnLoop(loop, display, &error);
        if (!conn) {
            ADD_FAILURE() << "no X connection: " << error;
            return;
        }
        conn->setOnLost([this] { lost = true; });
        keymap = XKeymap::create(*conn, options);
        if (!keymap) {
            ADD_FAILURE() << "no XKB keymap";
        }
    }
    ~XStack() {
        keymap.reset();
        conn.reset();
    }

    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return loop.runUntil(done, timeout);
    }

    // The server's current time (milliseconds), from a property change on a
    // window of our own.
    xcb_timestamp_t serverTime() {
        if (clock_ == 0) {
            clock_ = xcb_generate_id(conn->raw());
            const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
            xcb_create_window(conn->raw(), XCB_COPY_FROM_PARENT, clock_, conn->root(), 0, 0, 1, 1,
                              0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                              XCB_CW_EVENT_MASK, mask);
        }
        xcb_change_property(conn->raw(), XCB_PROP_MODE_APPEND, clock_, XCB_ATOM_WM_NAME,
                            XCB_ATOM_STRING, 8, 0, nullptr);
        const auto event = conn->waitForEvent(
            [this](const xcb_generic_event_t& e) {
                return (e.response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                       reinterpret_cast<const xcb_property_notify_event_t&>(e).window == clock_;
            },
            std::chrono::seconds(5));
        return event ? reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time : 0;
    }

    // Makes sure everything the server sent before now has been routed and
    // the work it posted has run: a round trip (the server answers after it
    // has queued every earlier event for us), then one turn of the loop.
    void settle() {
        conn->reply(xcb_get_input_focus(conn->raw()), xcb_get_input_focus_reply);
        loop.runOnce();
    }

  private:
    xcb_window_t clock_ = 0;
};

// A server of the test's own, for a test that changes what every client of
// the server sees (the keyboard mapping, the lock keys' state).
inline std::unique_ptr<XSession> privateSession() {
    std::string error;
    auto session = XSession::start(&error);
    if (!session) {
        ADD_FAILURE() << "no X session: " << error;
    }
    return session;
}

// A plain second client, for what another program does to the server.
class OtherClient : public PlainXClient {
  public:
    using PlainXClient::PlainXClient;

    // The X error code of a passive grab on the root window, 0 on success.
    int grab(std::uint8_t keycode, std::uint16_t mods) {
        return errorOf(xcb_grab_key_checked(conn(), 0, root(), mods, keycode, XCB_GRAB_MODE_ASYNC,
                                            XCB_GRAB_MODE_ASYNC));
    }
    void ungrab(std::uint8_t keycode, std::uint16_t mods) {
        xcb_ungrab_key(conn(), keycode, root(), mods);
        xcb_flush(conn());
    }
    // A passive grab through XI2 for the core keyboard (device 3), as mutter
    // grabs its keys. True when every modifier set was granted.
    bool xi2Grab(std::uint8_t keycode, std::vector<std::uint32_t> mods) {
        const std::uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS;
        XcbReply<xcb_input_xi_query_version_reply_t> version(xcb_input_xi_query_version_reply(
            conn(), xcb_input_xi_query_version(conn(), 2, 2), nullptr));
        XcbReply<xcb_input_xi_passive_grab_device_reply_t> r(xcb_input_xi_passive_grab_device_reply(
            conn(),
            xcb_input_xi_passive_grab_device(
                conn(), XCB_CURRENT_TIME, root(), XCB_CURSOR_NONE, keycode, kCoreKeyboard,
                static_cast<std::uint16_t>(mods.size()), 1, XCB_INPUT_GRAB_TYPE_KEYCODE,
                XCB_INPUT_GRAB_MODE_22_SYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, 0, &mask, mods.data()),
            nullptr));
        return version && r && r->num_modifiers == 0;
    }
    static constexpr xcb_input_device_id_t kCoreKeyboard = 3;
    int errorOf(xcb_void_cookie_t cookie) {
        const XcbReply<xcb_generic_error_t> e(xcb_request_check(conn(), cookie));
        return e ? e->error_code : 0;
    }
};

}  // namespace kadorina::testing
