#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "placement/geometry.h"

namespace kadorina {

// What a compositor that keeps windows to itself (a Wayland compositor)
// tells this program for one action: the windows the user worked in last,
// every screen, and the pointer. All rectangles are in the compositor's
// global space: origin at its top-left, y downward, in logical pixels.
//
// It is sent by a script or extension running inside the compositor, as JSON
// text: this program never trusts its shape, only what it could parse.
struct SnapshotWindow {
    // The compositor's own id of the window (opaque text, e.g. a UUID).
    std::string id;
    std::int32_t pid = 0;
    // The outer frame: decorations the compositor draws included, client-side
    // shadows excluded.
    Rect frame;
    bool normal = false;  // an ordinary application window
    bool dialog = false;
    bool fullScreen = false;
    bool minimized = false;
    bool moveable = false;
    bool resizeable = false;

    friend bool operator==(const SnapshotWindow&, const SnapshotWindow&) = default;
};

struct SnapshotScreen {
    Rect frame;
    // The part of `frame` windows may use (panels excluded).
    Rect area;

    friend bool operator==(const SnapshotScreen&, const SnapshotScreen&) = default;
};

struct CompositorSnapshot {
    // Most recently active first; `active` says whether the first one is the
    // active window now (the desktop itself may have the focus).
    std::vector<SnapshotWindow> windows;
    bool active = false;
    // The first one is the primary screen.
    std::vector<SnapshotScreen> screens;
    std::optional<Point> pointer;

    friend bool operator==(const CompositorSnapshot&, const CompositorSnapshot&) = default;
};

// The snapshot in `json`, or absent when it is not JSON of that shape.
// Windows without an id, rectangles with a negative or non-finite size and
// screens of no area are left out; the rest of the snapshot still counts.
std::optional<CompositorSnapshot> parseCompositorSnapshot(std::string_view json);

// A frame for one window, as the compositor side reads it:
// {"id": ..., "serial": ..., "x": ..., "y": ..., "width": ..., "height": ...},
// whole numbers; `serial` comes back with the settled frame, so that a late
// report is never taken for the answer to a later request.
std::string frameRequestJson(std::string_view id, Rect frame, std::uint64_t serial = 0);

// A frame as the compositor reports it: {"x", "y", "width", "height"}.
std::optional<Rect> parseFrame(std::string_view json);

}  // namespace kadorina
