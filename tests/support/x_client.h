#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kadorina::testing {

// An xcb reply, freed with free() as xcb asks.
struct XcbReplyFree {
    void operator()(void* p) const;
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbReplyFree>;

// A rectangle in root window pixels, origin top-left, y downward.
struct RootRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    constexpr int right() const { return x + width; }
    constexpr int bottom() const { return y + height; }
    friend bool operator==(const RootRect&, const RootRect&) = default;
};
std::ostream& operator<<(std::ostream& out, const RootRect& r);

// _NET_FRAME_EXTENTS: what the window manager's decorations add on each side.
struct FrameExtents {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
};

// A plain xcb connection of the tests' own and the few readings every test
// client makes. It shares nothing with the code under test, so what it reads
// is what the server holds, not what that code believes.
class PlainXClient {
  public:
    // Connects to `display` (nullptr: $DISPLAY).
    explicit PlainXClient(const char* display = nullptr);
    ~PlainXClient();
    PlainXClient(const PlainXClient&) = delete;
    PlainXClient& operator=(const PlainXClient&) = delete;

    // False once the connection has failed or been lost.
    bool ok() const { return xcb_connection_has_error(conn_) == 0; }
    xcb_connection_t* conn() const { return conn_; }
    // The screen the display names; nullptr when the connection failed.
    const xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return root_; }
    // The atom of `name`, interned once per connection; XCB_ATOM_NONE when
    // the server does not answer.
    xcb_atom_t atom(std::string_view name);

    // A 32-bit property's values (at most `count`), empty when the window or
    // property is missing or has another format or type.
    std::vector<std::uint32_t> property32(xcb_window_t window, xcb_atom_t property,
                                          xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY,
                                          std::uint32_t count = 1024);
    // The window's position on the root and its size, without decorations.
    // Absent when the window is gone.
    std::optional<RootRect> geometry(xcb_window_t window);
    // The window's _NET_FRAME_EXTENTS; absent until the window manager sets
    // them.
    std::optional<FrameExtents> frameExtents(xcb_window_t window);
    // _NET_ACTIVE_WINDOW; none when no window is active.
    xcb_window_t activeWindow();
    // A 32-bit client message about `window` to the root window, the way
    // EWMH asks clients and pagers to talk to the window manager; sent at
    // once.
    void sendToRoot(xcb_window_t window, std::string_view type,
                    const std::array<std::uint32_t, 5>& data);

  private:
    xcb_connection_t* conn_;
    const xcb_screen_t* screen_ = nullptr;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    std::map<std::string, xcb_atom_t, std::less<>> atoms_;
};

}  // namespace kadorina::testing
