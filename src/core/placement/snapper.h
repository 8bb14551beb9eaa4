#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "placement/geometry.h"
#include "placement/side.h"
#include "ports/accessibility.h"
#include "ports/screens.h"
#include "ports/workspace.h"

namespace kadorina {

// Moves and resizes the window the user is working in to the frame a Side
// asks for: it finds the application's standard window, picks the screen the
// window's centre is on, writes size and position, moves the window again
// when it kept a size of its own, and reads the result back to tell whether
// the window arrived.
//
// No element is kept between calls. Main thread only; every call is
// synchronous, and a snap can block for a few messaging timeouts when the
// other application does not answer. Failures are reported only as a false
// result; a snap never beeps, shows or logs anything.
class Snapper {
  public:
    // Bounds every call on the application and window elements of a snap.
    static constexpr float kMessagingTimeout = 0.5F;
    // A size read back further off than this in either dimension means the
    // window kept a size of its own, and its position is corrected for it.
    static constexpr double kSizeTolerance = 1.0;
    // A final position (and, for a window that did not move, its size) this
    // close to the expected one, inclusive, counts as arrived.
    static constexpr double kArrivalTolerance = 2.0;

    Snapper(std::shared_ptr<Accessibility> accessibility, std::shared_ptr<Screens> screens,
            std::shared_ptr<Workspace> workspace);

    // The last application other than this program that became frontmost.
    // It stands in for the frontmost application while this program is
    // frontmost. Set by whoever observes activations; nothing clears it.
    std::optional<std::int32_t> lastOtherPID() const { return lastOtherPID_; }
    void setLastOtherPID(std::optional<std::int32_t> pid) { lastOtherPID_ = pid; }

    // Whether the program may move other applications' windows now.
    bool trusted() const;
    // Has the system ask the user for that permission if it is missing.
    void askForTrust();

    // Snaps the standard window of the frontmost application, or of
    // `lastOtherPID` while this program is frontmost. Never touches this
    // program's own windows. True when the window ended up where it was sent.
    bool snap(Side side);
    // Snaps the standard window of the application with process id `pid`.
    bool snap(Side side, std::int32_t pid);

    // The application's focused window if it is a standard window, else its
    // main window if that is one, else absent.
    std::optional<AXElement> targetWindow(const AXElement& app) const;
    // True only for a readable attribute holding a true Boolean.
    bool boolAttribute(const AXElement& element, std::string_view attribute) const;
    // "AXPosition" (top-left origin) and "AXSize", or absent when either
    // cannot be read or holds something else.
    std::optional<Point> point(const AXElement& element) const;
    std::optional<Size> size(const AXElement& element) const;

  private:
    bool settable(const AXElement& element, std::string_view attribute) const;
    std::optional<Screen> pointerScreen() const;

    std::shared_ptr<Accessibility> accessibility_;
    std::shared_ptr<Screens> screens_;
    std::shared_ptr<Workspace> workspace_;
    std::optional<std::int32_t> lastOtherPID_;
};

}  // namespace kadorina
