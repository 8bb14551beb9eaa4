#pragma once

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "x_client.h"

namespace kadorina::testing {

using Box = RootRect;

// What a test window asks of the window manager before it is mapped.
struct WindowSetup {
    Box geometry{200, 150, 400, 300};  // of the client window
    std::optional<std::array<int, 2>> minSize;
    std::optional<std::array<int, 2>> maxSize;
    std::optional<std::array<int, 2>> baseSize;
    std::optional<std::array<int, 2>> increments;
    std::vector<std::string> types;   // _NET_WM_WINDOW_TYPE_... names
    std::vector<std::string> states;  // _NET_WM_STATE_... names, set before mapping
    xcb_window_t transientFor = XCB_WINDOW_NONE;
    // _NET_WM_STRUT_PARTIAL
    std::optional<std::array<std::uint32_t, 12>> strut;
    // _GTK_FRAME_EXTENTS: left, right, top, bottom.
    std::optional<std::array<std::uint32_t, 4>> gtkExtents;
    // _NET_WM_PID, when the window should claim one.
    std::optional<std::uint32_t> pid;
};

// Another application: its own connection to the X server (DISPLAY), with
// windows the test describes, and a reader of what the server says about
// them that shares nothing with the code under test. Every wait is bounded
// and wakes on the events the change brings.
class WindowClient : public PlainXClient {
  public:
    explicit WindowClient(const char* display = nullptr);

    // Creates and maps a window and waits until the window manager manages
    // it (it is listed in _NET_CLIENT_LIST and has frame extents, where the
    // window manager publishes them). 0 when that does not happen.
    xcb_window_t create(const WindowSetup& setup);
    void destroy(xcb_window_t window);

    // The window's frame as the server has it: the geometry of its top-level
    // ancestor (the window manager's frame), borders included.
    std::optional<Box> frame(xcb_window_t window);
    std::vector<std::string> states(xcb_window_t window);
    bool hasState(xcb_window_t window, const std::string& state);

    // Requests to the window manager, each waiting until it shows.
    bool activate(xcb_window_t window);
    bool maximize(xcb_window_t window);
    bool fullscreen(xcb_window_t window);
    bool iconify(xcb_window_t window);
    // Moves the frame's top-left corner to (x, y) as the application would
    // (a ConfigureRequest of its own).
    bool moveTo(xcb_window_t window, int x, int y);

    void setRootProperty(const std::string& name, xcb_atom_t type,
                         const std::vector<std::uint32_t>& values);
    void warpPointer(int x, int y);
    // Waits until the server has handled every request sent so far.
    void sync();
    // Waits until the window manager has handled every request sent so far.
    bool syncWithWindowManager();

    // Waits at most `timeout` for `done`, re-checking on every event.
    bool waitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Whether the window manager lists `hint` in _NET_SUPPORTED.
    bool supported(std::string_view hint);

  private:
    bool changeState(xcb_window_t window, std::uint32_t action, const std::string& state);

    xcb_window_t probe_ = XCB_WINDOW_NONE;
    xcb_window_t configureProbe_ = XCB_WINDOW_NONE;
    std::uint32_t configureWidth_ = 1;
};

}  // namespace kadorina::testing
