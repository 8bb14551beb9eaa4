#include "placement/snapper.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace kadorina {

namespace {

// What is written to a window is whole; halves go away from zero.
double whole(double v) {
    return std::round(v);
}

bool within(double a, double b, double tolerance) {
    return std::fabs(a - b) <= tolerance;
}

std::optional<Screen> screenContaining(const std::vector<Screen>& screens, Point p) {
    const auto it = std::find_if(screens.begin(), screens.end(),
                                 [&](const Screen& s) { return s.frame.contains(p); });
    return it == screens.end() ? std::nullopt : std::optional<Screen>(*it);
}

}  // namespace

Snapper::Snapper(std::shared_ptr<Accessibility> accessibility, std::shared_ptr<Screens> screens,
                 std::shared_ptr<Workspace> workspace)
    : accessibility_(std::move(accessibility)),
      screens_(std::move(screens)),
      workspace_(std::move(workspace)) {}

bool Snapper::trusted() const {
    return accessibility_->isProcessTrusted();
}

void Snapper::askForTrust() {
    // Only the prompt matters here; callers read `trusted` when they need it.
    (void)accessibility_->isProcessTrustedWithPrompt(true);
}

bool Snapper::snap(Side side) {
    const std::int32_t own = workspace_->processIdentifier();
    const auto frontmost = workspace_->frontmostApplicationPid();
    if (frontmost && *frontmost != own) {
        return snap(side, *frontmost);
    }
    // While this program is in front (its menu or settings window), the
    // window meant is the one of the application used before it. Whoever
    // sets lastOtherPID filters out our own pid; check again all the same,
    // since our own windows must never be moved.
    if (!lastOtherPID_ || *lastOtherPID_ == own) {
        return false;
    }
    return snap(side, *lastOtherPID_);
}

bool Snapper::snap(Side side, std::int32_t pid) {
    if (!accessibility_->isProcessTrusted()) {
        return false;
    }
    const AXElement app = accessibility_->createApplication(pid);
    accessibility_->setMessagingTimeout(app, kMessagingTimeout);

    const auto found = targetWindow(app);
    if (!found) {
        return false;
    }
    const AXElement window = *found;
    accessibility_->setMessagingTimeout(window, kMessagingTimeout);

    // Full-screen and minimised windows have no frame of their own to set.
    if (boolAttribute(window, ax::kFullScreen) || boolAttribute(window, ax::kMinimized)) {
        return false;
    }
    // A window that can only be moved (fixed size) or only be resized is
    // still worth the attempt; one that can do neither is not.
    if (!settable(window, ax::kSize) && !settable(window, ax::kPosition)) {
        return false;
    }

    const std::vector<Screen> screens = screens_->screens();
    if (screens.empty()) {
        return false;
    }
    // Window positions have their origin at the top-left of the primary
    // screen, screen frames at its bottom-left: y flips around its height.
    const double h0 = screens.front().frame.height;

    const auto p0 = point(window);
    const auto s0 = size(window);
    const bool oldFrameKnown = p0 && s0;
    std::optional<Screen> chosen;
    Size current;
    if (oldFrameKnown) {
        const Point centre{p0->x + s0->width * 0.5, h0 - (p0->y + s0->height * 0.5)};
        chosen = screenContaining(screens_->screens(), centre);
        current = *s0;
    } else if (side == Side::center) {
        // Centring keeps the window's size, which is unknown here: the target
        // would be a zero-sized frame and writing it would shrink the window
        // to whatever minimum it has.
        return false;
    }
    // The pointer's screen stands in when the window's centre is on none or
    // the window's frame is unknown. It is read only then: the read changes
    // nothing, and it costs a round trip to the display server.
    if (!chosen) {
        chosen = pointerScreen();
        if (!chosen) {
            return false;
        }
    }

    const Rect v = chosen->visibleFrame;
    const Rect t = side.target(v, current);

    const Size s{whole(t.width), whole(t.height)};
    Point p{whole(t.minX()), whole(h0 - t.maxY())};

    // Size first so that the position is taken for the new size; size again
    // because a window may hold its size within the screen it stands on, and
    // only after the move can it grow to fit a larger screen. Results are not
    // inspected: the read-back below judges.
    accessibility_->setAttributeValue(window, ax::kSize, s);
    accessibility_->setAttributeValue(window, ax::kPosition, p);
    accessibility_->setAttributeValue(window, ax::kSize, s);

    // The size the window is expected to end with: what was asked for, or
    // what it kept when it would not take that.
    Size expected = s;
    if (const auto a = size(window); a && (!within(a->width, s.width, kSizeTolerance) ||
                                           !within(a->height, s.height, kSizeTolerance))) {
        // The window kept a size of its own (minimum size, size steps of a
        // terminal): place that size against the edges the target clings to.
        const double vTop = h0 - v.maxY();
        const double vBottom = h0 - v.minY();
        double x = p.x;
        double y = p.y;
        if (side.anchorsRight()) {
            x = whole(v.maxX() - a->width);
        }
        if (side.anchorsLeft()) {
            x = v.minX();
        }
        if (side.anchorsBottom()) {
            y = whole(vBottom - a->height);
        }
        if (side == Side::center) {
            x = std::floor(v.minX() + (v.width - a->width) * 0.5);
            y = std::floor(vTop + (v.height - a->height) * 0.5);
        }
        // Upper bound first, so that a window larger than the visible frame
        // keeps its top-left corner on screen.
        x = std::max(v.minX(), std::min(x, v.maxX() - a->width));
        y = std::max(vTop, std::min(y, vBottom - a->height));
        p = {whole(x), whole(y)};
        accessibility_->setAttributeValue(window, ax::kPosition, p);
        expected = *a;
    }

    const auto pf = point(window);
    const auto sf = size(window);
    if (!pf || !sf) {
        return false;
    }
    const bool arrived =
        within(pf->x, p.x, kArrivalTolerance) && within(pf->y, p.y, kArrivalTolerance);
    if (!oldFrameKnown || !arrived) {
        return arrived;
    }
    if (Rect{pf->x, pf->y, sf->width, sf->height} != Rect{p0->x, p0->y, s0->width, s0->height}) {
        return true;
    }
    // Nothing changed: either the window already stood at the target or it
    // ignored the request. Only the size tells them apart. A window that
    // keeps a size of its own is measured against that size, or snapping it
    // a second time would count as a failure.
    return within(s0->width, expected.width, kArrivalTolerance) &&
           within(s0->height, expected.height, kArrivalTolerance);
}

std::optional<AXElement> Snapper::targetWindow(const AXElement& app) const {
    for (const std::string_view attribute : {ax::kFocusedWindow, ax::kMainWindow}) {
        const auto window = accessibility_->copyAttributeValue(app, attribute);
        const AXElement* element = window.error == AXError::success && window.value
                                       ? std::get_if<AXElement>(&*window.value)
                                       : nullptr;
        if (!element) {
            continue;
        }
        const auto subrole = accessibility_->copyAttributeValue(*element, ax::kSubrole);
        const std::string* text = subrole.error == AXError::success && subrole.value
                                      ? std::get_if<std::string>(&*subrole.value)
                                      : nullptr;
        if (text && *text == ax::kStandardWindowSubrole) {
            return *element;
        }
    }
    return std::nullopt;
}

bool Snapper::boolAttribute(const AXElement& element, std::string_view attribute) const {
    const auto r = accessibility_->copyAttributeValue(element, attribute);
    if (r.error != AXError::success || !r.value) {
        return false;
    }
    const bool* b = std::get_if<bool>(&*r.value);
    return b && *b;
}

std::optional<Point> Snapper::point(const AXElement& element) const {
    const auto r = accessibility_->copyAttributeValue(element, ax::kPosition);
    if (r.error != AXError::success || !r.value) {
        return std::nullopt;
    }
    const Point* p = std::get_if<Point>(&*r.value);
    return p ? std::optional<Point>(*p) : std::nullopt;
}

std::optional<Size> Snapper::size(const AXElement& element) const {
    const auto r = accessibility_->copyAttributeValue(element, ax::kSize);
    if (r.error != AXError::success || !r.value) {
        return std::nullopt;
    }
    const Size* s = std::get_if<Size>(&*r.value);
    return s ? std::optional<Size>(*s) : std::nullopt;
}

bool Snapper::settable(const AXElement& element, std::string_view attribute) const {
    const auto r = accessibility_->isAttributeSettable(element, attribute);
    return r.error == AXError::success && r.value.value_or(false);
}

std::optional<Screen> Snapper::pointerScreen() const {
    const auto mouse = screens_->mouseLocation();
    const std::vector<Screen> screens = screens_->screens();
    // The list can empty out between two reads when the last monitor goes.
    if (screens.empty()) {
        return std::nullopt;
    }
    if (mouse) {
        if (const auto s = screenContaining(screens, *mouse)) {
            return s;
        }
    }
    return screens.front();
}

}  // namespace kadorina
