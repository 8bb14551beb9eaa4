#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "compositor/compositor_snapshot.h"
#include "placement/geometry.h"

namespace kadorina {

// The conversation with a compositor that moves windows only on its own
// behalf (KWin and GNOME Shell on Wayland), through a script or extension
// of this program running inside it. The compositor side holds no rules: for
// each action it sends one snapshot, and it applies the frames it is sent.
//
// An action starts with a press of one of this program's shortcuts, which
// arrives with its snapshot, or with `snapshot` asking for one. It lasts
// until the main-loop task that started it (and the work it posted before
// the link's own end of action) has run; the snapshot stays the same
// throughout, but for the frames `moveResize` brought back.
//
// Contract: main thread only. Calls that wait are bounded by the timeout
// given; failures are absent values, never exceptions. Activation observers
// run on the main thread from the event loop, never inside the call that
// adds them.
class CompositorLink {
  public:
    using ObserverId = std::uint64_t;
    using ActivationObserver = std::function<void(std::int32_t pid)>;

    virtual ~CompositorLink() = default;

    // Whether the compositor side is in place and has answered.
    virtual bool ready() = 0;
    // Tries to put the compositor side in place when it is not; the same
    // answer as `ready` afterwards. May take up to a few seconds.
    virtual bool reconnect() = 0;

    // The snapshot of the action under way; with none under way, a new
    // action with a snapshot asked for now, waiting at most `timeout`. Null
    // when the compositor side is not ready or sent none in time. The
    // pointer is valid until the action ends or the next call of the link.
    virtual const CompositorSnapshot* snapshot(std::chrono::milliseconds timeout) = 0;

    // Sends the window `id` of the action's snapshot to `frame` (compositor
    // space) and waits at most `timeout` until the compositor reports where
    // it settled, which the snapshot then holds. Absent with no action under
    // way, for a window not in the snapshot, or without an answer in time.
    virtual std::optional<Rect> moveResize(std::string_view id, Rect frame,
                                           std::chrono::milliseconds timeout) = 0;

    // The process of the window the compositor reported active last; absent
    // when none was or it had no process.
    virtual std::optional<std::int32_t> activePid() = 0;
    virtual ObserverId addActivationObserver(ActivationObserver observer) = 0;
    // Unknown ids are ignored.
    virtual void removeActivationObserver(ObserverId id) = 0;
};

}  // namespace kadorina
