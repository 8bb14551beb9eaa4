#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "compositor/compositor_snapshot.h"
#include "ports/compositor_link.h"
#include "ports/dispatch.h"

namespace kadorina {

// The action under way on a compositor link, and the activations it
// reported: the bookkeeping every CompositorLink shares.
//
// An action holds one snapshot. It ends once the main-loop task that began
// it has run, and what that task posted before the end was posted: for a
// press, the end is posted after the press handlers ran (they post the
// snap); for a snapshot asked for during a snap, at once (the snap runs to
// its end inside the task). `onEnd` runs on the main thread when an action
// ends.
//
// Main thread only; posted work that outlives the object does nothing.
class CompositorActions {
  public:
    CompositorActions(Dispatch& dispatch, std::function<void()> onEnd)
        : dispatch_(dispatch), onEnd_(std::move(onEnd)) {}
    CompositorActions(const CompositorActions&) = delete;
    CompositorActions& operator=(const CompositorActions&) = delete;

    // Starts an action; with `endAfterThisTask`, its end is posted now,
    // else the caller posts it (`endAfterPosted`).
    CompositorSnapshot& begin(CompositorSnapshot snapshot, bool endAfterThisTask) {
        underway_ = Underway{++serial_, std::move(snapshot)};
        if (endAfterThisTask) {
            endAfterPosted();
        }
        return underway_->snapshot;
    }
    // Posts the end of the action under way behind what was posted so far.
    void endAfterPosted() {
        dispatch_.post([alive = std::weak_ptr<bool>(alive_), this, serial = serial_] {
            if (alive.lock() && underway_ && underway_->serial == serial) {
                underway_.reset();
                if (onEnd_) {
                    onEnd_();
                }
            }
        });
    }
    // The action's snapshot, or null with none under way.
    CompositorSnapshot* snapshot() { return underway_ ? &underway_->snapshot : nullptr; }
    bool underway() const { return underway_.has_value(); }

    // Activations.
    std::optional<std::int32_t> activePid() const { return activePid_; }
    CompositorLink::ObserverId addObserver(CompositorLink::ActivationObserver observer) {
        const auto id = nextObserver_++;
        observers_.emplace(id, std::move(observer));
        return id;
    }
    void removeObserver(CompositorLink::ObserverId id) { observers_.erase(id); }
    // Records the process of the window now active (none: not a process)
    // and tells the observers of a process.
    void activated(std::optional<std::int32_t> pid) {
        activePid_ = pid && *pid > 0 ? pid : std::nullopt;
        if (!activePid_) {
            return;
        }
        // Observers may remove themselves, or others.
        const auto observers = observers_;
        for (const auto& [id, observer] : observers) {
            if (observers_.count(id) != 0) {
                observer(*activePid_);
            }
        }
    }

  private:
    struct Underway {
        std::uint64_t serial = 0;
        CompositorSnapshot snapshot;
    };

    Dispatch& dispatch_;
    std::function<void()> onEnd_;
    std::optional<Underway> underway_;
    std::uint64_t serial_ = 0;
    std::optional<std::int32_t> activePid_;
    std::map<CompositorLink::ObserverId, CompositorLink::ActivationObserver> observers_;
    CompositorLink::ObserverId nextObserver_ = 1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kadorina
