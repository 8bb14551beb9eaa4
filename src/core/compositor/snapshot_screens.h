#pragma once

#include "ports/compositor_link.h"
#include "ports/screens.h"

namespace kadorina {

// Screens over a compositor's snapshot: the screens and pointer of the action
// under way (one is asked for when none is), converted to the desktop's
// bottom-left-origin space.
class SnapshotScreens final : public Screens {
  public:
    explicit SnapshotScreens(CompositorLink& link) : link_(link) {}

    std::vector<Screen> screens() override;
    std::optional<Point> mouseLocation() override;

  private:
    CompositorLink& link_;
};

}  // namespace kadorina
