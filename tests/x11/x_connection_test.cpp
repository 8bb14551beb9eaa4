/*
 * Exercises XConnection against a live X server. A second client changes properties, the server
 * queues PropertyNotify events for the connection under test, and its handlers run when the poll
 * loop turns. Several tests rest on that gap: reply() and waitForEvent() read events without
 * calling a handler, and the loop routes them afterwards. Requests from two clients have no order
 * between them, so one side makes a round trip before the other relies on its work. The remaining
 * tests cover errors returned as values, failed opens and a connection destroyed with work
 * pending.
 */
#include "x_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "poll_loop.h"
#include "x_fixture.h"

namespace kadorina {
namespace {

using testing::OtherClient;
using testing::PollLoop;
using namespace std::chrono_literals;

// A window of the test's own whose property changes are watched through the
// connection under test.
class XConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        conn = testing::openOnLoop(loop, nullptr, &error);
        ASSERT_TRUE(conn) << error;
        // Never mapped: the window manager leaves it alone, so the only
        // property changes on it are the test's.
        window = xcb_generate_id(conn->raw());
        const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        // check() yields an error or nothing, so false means success. Waiting for that verdict
        // also guarantees that the window exists before the other client, on a connection of its
        // own, names it.
        ASSERT_FALSE(conn->check(xcb_create_window_checked(
            conn->raw(), XCB_COPY_FROM_PARENT, window, conn->root(), 0, 0, 1, 1, 0,
            XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, mask)));
        sub = conn->subscribe(XCB_PROPERTY_NOTIFY, [this](const xcb_generic_event_t& e) {
            seen.push_back(reinterpret_cast<const xcb_property_notify_event_t&>(e).atom);
        });
    }

    // Another client changes property `atom` of our window (a PropertyNotify for us).
    void otherChanges(xcb_atom_t atom) {
        const std::uint32_t value = 1;
        xcb_change_property(other.conn(), XCB_PROP_MODE_REPLACE, window, atom, XCB_ATOM_CARDINAL,
                            32, 1, &value);
        // xcb only buffers the request; unflushed, the change might not reach the server while the
        // loop waits for its event.
        xcb_flush(other.conn());
    }
    // Waits until the other client's requests so far have been handled.
    void otherSync() {
        // The server handles one client's requests in order, so this reply proves that the earlier
        // changes are done and their events queued. xcb hands over the reply as malloc'd memory.
        std::free(
            xcb_get_input_focus_reply(other.conn(), xcb_get_input_focus(other.conn()), nullptr));
    }

    // Members are destroyed in reverse order: the subscription goes before the connection, and the
    // connection before the loop it was opened on.
    PollLoop loop;
    std::unique_ptr<XConnection> conn;
    OtherClient other;
    xcb_window_t window = 0;
    Subscription sub;
    std::vector<xcb_atom_t> seen;
};

TEST_F(XConnectionTest, EventsReachSubscribersInOrderFromTheMainLoop) {
    for (const xcb_atom_t a : {XCB_ATOM_WM_NAME, XCB_ATOM_WM_CLASS, XCB_ATOM_WM_HINTS}) {
        otherChanges(a);
    }
    ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 3; }, 10s));
    EXPECT_EQ(seen,
              (std::vector<xcb_atom_t>{XCB_ATOM_WM_NAME, XCB_ATOM_WM_CLASS, XCB_ATOM_WM_HINTS}));
}

TEST_F(XConnectionTest, EventsReadWhileWaitingForAReplyAreKeptAndRoutedLater) {
    otherChanges(XCB_ATOM_WM_NAME);
    otherChanges(XCB_ATOM_WM_CLASS);
    // Without this the server could answer our request below before it handled the two changes,
    // and the wait would have no events to keep.
    otherSync();
    // The reply comes after both events; they are read, but not routed inside the wait.
    const auto reply = conn->reply(xcb_get_input_focus(conn->raw()), xcb_get_input_focus_reply);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(seen.empty());
    // Routed from the main loop even though the fd has nothing more to read.
    loop.runOnce();
    EXPECT_EQ(seen, (std::vector<xcb_atom_t>{XCB_ATOM_WM_NAME, XCB_ATOM_WM_CLASS}));
}

TEST_F(XConnectionTest, WaitingForOneEventKeepsTheOthersInOrder) {
    otherChanges(XCB_ATOM_WM_NAME);
    otherChanges(XCB_ATOM_WM_CLASS);
    otherChanges(XCB_ATOM_WM_HINTS);
    // The match is the middle event of three, so one event must be kept from before it and one
    // from after it.
    const auto found = conn->waitForEvent(
        [](const xcb_generic_event_t& e) {
            // The top bit of response_type marks events made by SendEvent; the mask removes it.
            // The atom is read only once the type is known to fit the cast.
            return (e.response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                   reinterpret_cast<const xcb_property_notify_event_t&>(e).atom ==
                       XCB_ATOM_WM_CLASS;
        },
        5s);
    ASSERT_TRUE(found);
    EXPECT_TRUE(seen.empty());
    // Three changes were made but two arrive here: the matched event went to the caller of
    // waitForEvent() and is not routed again.
    ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 2; }, 10s));
    EXPECT_EQ(seen, (std::vector<xcb_atom_t>{XCB_ATOM_WM_NAME, XCB_ATOM_WM_HINTS}));

    // Bounded: nothing matches, the wait ends, nothing is lost.
    otherChanges(XCB_ATOM_WM_ICON_NAME);
    otherSync();
    EXPECT_FALSE(conn->waitForEvent([](const xcb_generic_event_t&) { return false; }, 50ms));
    ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 3; }, 10s));
    EXPECT_EQ(seen.back(), XCB_ATOM_WM_ICON_NAME);
}

TEST_F(XConnectionTest, HandlersMaySubscribeAndUnsubscribeWhileEventsAreRouted) {
    std::vector<std::string> calls;
    Subscription first;
    Subscription second;
    Subscription late;
    // The fixture's own handler still records each event, so two entries in `seen` mean both were
    // routed. The first event calls `first` alone, as `late` is not called for the event during
    // which it subscribed; the second calls `late`.
    first = conn->subscribe(XCB_PROPERTY_NOTIFY, [&](const xcb_generic_event_t&) {
        calls.push_back("first");
        // The lambda goes on using its captures after this, so the connection has to keep a
        // running handler alive until it returns.
        first.reset();   // itself: not called again
        second.reset();  // a later one: not called for this event either
        late = conn->subscribe(XCB_PROPERTY_NOTIFY,
                               [&](const xcb_generic_event_t&) { calls.push_back("late"); });
    });
    second = conn->subscribe(XCB_PROPERTY_NOTIFY,
                             [&](const xcb_generic_event_t&) { calls.push_back("second"); });
    otherChanges(XCB_ATOM_WM_NAME);
    otherChanges(XCB_ATOM_WM_CLASS);
    ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 2; }, 10s));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "late"}));
}

TEST_F(XConnectionTest, ErrorsAreValues) {
    const xcb_window_t bogus = 0x7ffffff0;
    const auto checked = conn->check(xcb_map_window_checked(conn->raw(), bogus));
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->code, XCB_WINDOW);  // BadWindow
    EXPECT_EQ(checked->resourceId, bogus);
    EXPECT_FALSE(checked->lostConnection());

    // GetGeometry accepts any drawable, so the same bad id gives BadDrawable here and BadWindow
    // from MapWindow above.
    const auto reply = conn->reply(xcb_get_geometry(conn->raw(), bogus), xcb_get_geometry_reply);
    EXPECT_FALSE(reply);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, XCB_DRAWABLE);

    // The error of an unchecked request is an event of response type 0.
    std::vector<std::uint8_t> errors;
    const auto s = conn->subscribe(0, [&](const xcb_generic_event_t& e) {
        errors.push_back(reinterpret_cast<const xcb_generic_error_t&>(e).error_code);
    });
    xcb_map_window(conn->raw(), bogus);
    // Nothing below waits for a reply, so the request has to be sent explicitly.
    conn->flush();
    ASSERT_TRUE(loop.runUntil([&] { return !errors.empty(); }, 10s));
    EXPECT_EQ(errors, std::vector<std::uint8_t>{XCB_WINDOW});
    EXPECT_FALSE(conn->lost());
}

TEST(XConnectionOpenTest, AMissingDisplayIsAValueNotACrash) {
    PollLoop loop;
    std::string error;
    EXPECT_EQ(XConnection::open(loop, ":9999", &error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(XConnection::open(loop, "not a display", &error), nullptr);
}

TEST(XConnectionLifetimeTest, WorkPostedByAConnectionOutlivesItHarmlessly) {
    PollLoop loop;
    auto conn = XConnection::open(loop);
    ASSERT_TRUE(conn);
    OtherClient other;
    int calls = 0;
    // This subscription outlives its connection, which is reset below, so releasing it afterwards
    // must work too.
    const auto s =
        conn->subscribe(XCB_PROPERTY_NOTIFY, [&](const xcb_generic_event_t&) { ++calls; });
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(conn->raw(), conn->root(), XCB_CW_EVENT_MASK, mask);
    // Round trip: the event mask must be in force before the other client touches the root, or no
    // event is sent.
    conn->reply(xcb_get_input_focus(conn->raw()), xcb_get_input_focus_reply);
    const std::uint32_t value = 1;
    xcb_change_property(other.conn(), XCB_PROP_MODE_REPLACE, other.root(), XCB_ATOM_WM_NAME,
                        XCB_ATOM_CARDINAL, 32, 1, &value);
    std::free(xcb_get_input_focus_reply(other.conn(), xcb_get_input_focus(other.conn()), nullptr));
    conn->reply(xcb_get_input_focus(conn->raw()), xcb_get_input_focus_reply);  // posts a route

    // The posted route is still in the loop. Running it now must neither touch the destroyed
    // connection nor call the handler.
    conn.reset();
    loop.runOnce();
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kadorina
