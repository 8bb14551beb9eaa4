/*
 * Names the frontmost application from the current snapshot, or from the link's active pid when no
 * snapshot comes.
 */
#include "compositor/snapshot_workspace.h"

#include "compositor/snapshot_accessibility.h"

namespace kadorina {

std::optional<std::int32_t> SnapshotWorkspace::frontmostApplicationPid() {
    if (!link_.ready()) {
        return std::nullopt;
    }
    if (const CompositorSnapshot* s = link_.snapshot(SnapshotAccessibility::kDefaultTimeout)) {
        // Once a snapshot is there its answer is final: activePid() is not asked instead.
        if (!s->active || s->windows.empty() || s->windows.front().pid <= 0) {
            return std::nullopt;
        }
        return s->windows.front().pid;
    }
    return link_.activePid();
}

}  // namespace kadorina
