/*
 * Answers accessibility calls about windows from the compositor's snapshot, and turns writes into
 * frames for it to apply. Reads check that the link is ready, take the snapshot within the
 * element's timeout and look the window up in it. Writes only gather in pending_; the next read of
 * position or size sends them as one frame through flush() before it looks at the snapshot. So a
 * caller that writes and never reads either one back moves nothing.
 */
#include "compositor/snapshot_accessibility.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "compositor/snapshot_space.h"

namespace kadorina {

namespace {

// Timeouts are set per element on every snap; a long-running program would
// otherwise keep one for every window it ever touched.
constexpr std::size_t kTimeoutsKept = 64;

// Normal wins when a window carries both flags; one with neither gets the unknown subrole.
AXValue subroleOf(const SnapshotWindow& w) {
    if (w.normal) {
        return std::string(ax::kStandardWindowSubrole);
    }
    return std::string(w.dialog ? ax::kDialogSubrole : ax::kUnknownSubrole);
}

}  // namespace

// Setting the lowest bit keeps the result from being 0, whatever the hash: 0 becomes 1 and 6
// becomes 7. The id cannot be recovered from it, so find() hashes each window's id to compare.
std::uint64_t SnapshotAccessibility::windowId(std::string_view id) {
    return std::hash<std::string_view>{}(id) | 1U;
}

bool SnapshotAccessibility::isProcessTrusted() {
    return link_.ready();
}

bool SnapshotAccessibility::isProcessTrustedWithPrompt(bool prompt) {
    return prompt ? link_.reconnect() : link_.ready();
}

AXElement SnapshotAccessibility::createApplication(std::int32_t pid) {
    // The pid is not looked up here; one that owns no window shows up later, as noValue from
    // copyAttributeValue().
    return AXElement::application(pid);
}

AXError SnapshotAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        return AXError::illegalArgument;
    }
    // At 64 entries the whole map is emptied, so elements set earlier fall back to kDefaultTimeout
    // until they are set again.
    if (timeouts_.size() >= kTimeoutsKept) {
        timeouts_.clear();
    }
    // Zero means no timeout of its own: the entry goes and timeout() answers the default.
    if (seconds == 0) {
        timeouts_.erase(element);
    } else {
        // Longer than a day is as good as for ever, and stays in range.
        const float ms = std::min(seconds * 1000.0F, 86'400'000.0F);
        timeouts_[element] = std::chrono::milliseconds(static_cast<long>(ms));
    }
    return AXError::success;
}

std::chrono::milliseconds SnapshotAccessibility::timeout(const AXElement& element) const {
    const auto it = timeouts_.find(element);
    return it == timeouts_.end() ? kDefaultTimeout : it->second;
}

// Both the pid and the hashed id must match. The result points into the given snapshot and is good
// only as long as that snapshot stays unchanged.
const SnapshotWindow* SnapshotAccessibility::find(const CompositorSnapshot& snapshot,
                                                  const AXElement& window) const {
    for (const auto& w : snapshot.windows) {
        if (w.pid == window.pid() && windowId(w.id) == window.windowId()) {
            return &w;
        }
    }
    return nullptr;
}

AXResult<AXValue> SnapshotAccessibility::copyAttributeValue(const AXElement& element,
                                                            std::string_view attribute) {
    using R = AXResult<AXValue>;
    if (!link_.ready()) {
        return R::fail(AXError::apiDisabled);
    }
    if (element.isApplication()) {
        if (attribute != ax::kFocusedWindow && attribute != ax::kMainWindow) {
            return R::fail(AXError::attributeUnsupported);
        }
        const CompositorSnapshot* s = link_.snapshot(timeout(element));
        if (!s) {
            return R::fail(AXError::cannotComplete);
        }
        const bool main = attribute == ax::kMainWindow;
        // The windows come most recently active first, so the first match is the answer. If an
        // application's dialog was used after its normal window, the dialog is the focused window
        // and the normal one the main window.
        for (const auto& w : s->windows) {
            if (w.pid == element.pid() && (!main || w.normal)) {
                return R::ok(AXElement::window(w.pid, windowId(w.id)));
            }
        }
        return R::fail(AXError::noValue);
    }

    if (attribute == ax::kPosition || attribute == ax::kSize) {
        // Must run before the snapshot below is taken, since sending a frame changes the snapshot.
        // Other attributes skip this, so reading the subrole leaves pending writes waiting.
        if (const AXError e = flush(element); e != AXError::success) {
            return R::fail(e);
        }
    }
    const CompositorSnapshot* s = link_.snapshot(timeout(element));
    if (!s) {
        return R::fail(AXError::cannotComplete);
    }
    const SnapshotWindow* w = find(*s, element);
    if (!w) {
        return R::fail(AXError::invalidElement);
    }
    if (attribute == ax::kSubrole) {
        return R::ok(subroleOf(*w));
    }
    if (attribute == ax::kFullScreen) {
        return R::ok(w->fullScreen);
    }
    if (attribute == ax::kMinimized) {
        return R::ok(w->minimized);
    }
    if (attribute == ax::kPosition || attribute == ax::kSize) {
        const auto space = SnapshotSpace::of(*s);
        if (!space) {
            return R::fail(AXError::cannotComplete);
        }
        if (attribute == ax::kSize) {
            return R::ok(w->frame.size());
        }
        // Positions are relative to the primary screen's corner: with that screen at 1920,0, a
        // window at 2020,50 is reported at 100,50.
        return R::ok(space->windowPosition(w->frame.origin()));
    }
    return R::fail(AXError::attributeUnsupported);
}

AXError SnapshotAccessibility::setAttributeValue(const AXElement& element,
                                                 std::string_view attribute, const AXValue& value) {
    if (!link_.ready()) {
        return AXError::apiDisabled;
    }
    if (!element.isWindow()) {
        return AXError::attributeUnsupported;
    }
    const bool position = attribute == ax::kPosition;
    if (!position && attribute != ax::kSize) {
        return AXError::attributeUnsupported;
    }
    const CompositorSnapshot* s = link_.snapshot(timeout(element));
    if (!s) {
        return AXError::cannotComplete;
    }
    // The window must exist now, though flush() looks it up again later because it may have closed
    // by then.
    if (!find(*s, element)) {
        return AXError::invalidElement;
    }
    if (position) {
        const Point* p = std::get_if<Point>(&value);
        if (!p) {
            return AXError::illegalArgument;
        }
        // Creates the entry on the first write and leaves the size alone, so position and size may
        // come in either order; a second write of the same attribute replaces the first.
        pending_[element].position = *p;
    } else {
        const Size* z = std::get_if<Size>(&value);
        if (!z || z->width < 0 || z->height < 0) {
            return AXError::illegalArgument;
        }
        pending_[element].size = *z;
    }
    return AXError::success;
}

AXResult<bool> SnapshotAccessibility::isAttributeSettable(const AXElement& element,
                                                          std::string_view attribute) {
    using R = AXResult<bool>;
    if (!link_.ready()) {
        return R::fail(AXError::apiDisabled);
    }
    // Only windows can be changed, so other elements get a successful false, not an error.
    if (!element.isWindow()) {
        return R::ok(false);
    }
    const CompositorSnapshot* s = link_.snapshot(timeout(element));
    if (!s) {
        return R::fail(AXError::cannotComplete);
    }
    const SnapshotWindow* w = find(*s, element);
    if (!w) {
        return R::fail(AXError::invalidElement);
    }
    if (attribute == ax::kPosition) {
        return R::ok(w->moveable);
    }
    if (attribute == ax::kSize) {
        return R::ok(w->resizeable);
    }
    return R::ok(false);
}

// Sends the gathered writes for one window; with none waiting it succeeds without touching the
// link.
AXError SnapshotAccessibility::flush(const AXElement& window) {
    const auto it = pending_.find(window);
    if (it == pending_.end()) {
        return AXError::success;
    }
    // Copied because erasing invalidates the iterator. The entry is gone before anything can fail,
    // so a failed send is reported once and not repeated by later reads.
    const Pending pending = it->second;
    pending_.erase(it);
    const CompositorSnapshot* s = link_.snapshot(timeout(window));
    if (!s) {
        return AXError::cannotComplete;
    }
    const SnapshotWindow* w = find(*s, window);
    const auto space = SnapshotSpace::of(*s);
    if (!w || !space) {
        return w ? AXError::cannotComplete : AXError::invalidElement;
    }
    // Starts from the window's present frame, so whatever was not written keeps its value: a
    // position alone moves the window at its current size.
    Rect frame = w->frame;
    if (pending.position) {
        const Point p = space->globalPosition(*pending.position);
        frame.x = p.x;
        frame.y = p.y;
    }
    if (pending.size) {
        frame.width = pending.size->width;
        frame.height = pending.size->height;
    }
    const std::string id = w->id;  // the snapshot changes under the call
    return link_.moveResize(id, frame, timeout(window)) ? AXError::success
                                                        : AXError::cannotComplete;
}

}  // namespace kadorina
