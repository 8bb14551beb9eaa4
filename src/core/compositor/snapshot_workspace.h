#pragma once

#include <cstdint>

#include "ports/compositor_link.h"
#include "ports/workspace.h"

namespace kadorina {

// Workspace over a compositor's snapshot: the frontmost application is the
// owner of the active window of the action under way (one is asked for when
// none is), else of the window the compositor reported active last.
// Activations are the compositor's. Processes and URLs are not the
// compositor's business: `processes` answers those.
class SnapshotWorkspace final : public Workspace {
  public:
    SnapshotWorkspace(CompositorLink& link, Workspace& processes, std::int32_t ownPid)
        : link_(link), processes_(processes), ownPid_(ownPid) {}

    std::optional<std::int32_t> frontmostApplicationPid() override;
    std::int32_t processIdentifier() override { return ownPid_; }
    ObserverId addActivationObserver(ActivationObserver observer) override {
        return link_.addActivationObserver(std::move(observer));
    }
    void removeActivationObserver(ObserverId id) override { link_.removeActivationObserver(id); }
    std::vector<std::unique_ptr<RunningApplication>> runningApplications(
        std::string_view identifier) override {
        return processes_.runningApplications(identifier);
    }
    bool openURL(std::string_view url) override { return processes_.openURL(url); }

  private:
    CompositorLink& link_;
    Workspace& processes_;
    std::int32_t ownPid_;
};

}  // namespace kadorina
