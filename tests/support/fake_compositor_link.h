#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ports/compositor_link.h"

namespace kadorina::testing {

// A scripted compositor side: the test sets the snapshot it sends (or none),
// whether it is in place, and how a window settles when sent a frame; it
// reads back every frame sent and how often a snapshot was asked for.
//
// Each snapshot handed out is a fresh copy that the link's next call frees,
// as far as the contract lets a real link go: a caller that keeps the
// pointer longer reads freed memory, which the sanitizer build reports.
class FakeCompositorLink final : public CompositorLink {
  public:
    // Where a window settles when sent to `asked`: the frame it takes, or
    // absent when the compositor does not answer in time (the window then
    // stays where it was).
    using Settle = std::function<std::optional<Rect>(const SnapshotWindow& window, Rect asked)>;

    // Takes exactly what it is asked.
    static Settle exactly() {
        return [](const SnapshotWindow&, Rect asked) { return std::optional<Rect>(asked); };
    }
    // Never smaller than `min` (a client's minimum size).
    static Settle minimumSize(Size min) {
        return [min](const SnapshotWindow&, Rect asked) {
            return std::optional<Rect>(Rect{asked.x, asked.y, std::max(asked.width, min.width),
                                            std::max(asked.height, min.height)});
        };
    }
    // base + k × step in each dimension, the largest such size not beyond
    // the one asked (a terminal's character cells); at least `base`.
    static Settle sizeSteps(Size base, Size step) {
        return [base, step](const SnapshotWindow&, Rect asked) {
            const auto fit = [](double want, double b, double s) {
                return b + std::max(0.0, std::floor((want - b) / s)) * s;
            };
            return std::optional<Rect>(Rect{asked.x, asked.y,
                                            fit(asked.width, base.width, step.width),
                                            fit(asked.height, base.height, step.height)});
        };
    }
    // Answers, but the window keeps its frame (a tiled window, or one the
    // compositor would not move).
    static Settle keepsFrame() {
        return [](const SnapshotWindow& window, Rect) { return std::optional<Rect>(window.frame); };
    }
    // Never answers.
    static Settle noAnswer() {
        return [](const SnapshotWindow&, Rect) { return std::optional<Rect>(); };
    }

    // One moveResize call, whether or not it was answered.
    struct MoveResize {
        std::string id;
        Rect frame;
        std::chrono::milliseconds timeout{0};
        friend bool operator==(const MoveResize&, const MoveResize&) = default;
    };

    // Scripting.
    void setReady(bool ready) { ready_ = ready; }
    // Absent: the compositor side sends no snapshot (in time).
    void setSnapshot(std::optional<CompositorSnapshot> snapshot) {
        snapshot_ = std::move(snapshot);
    }
    void setSettle(Settle settle) { settle_ = std::move(settle); }
    void setActivePid(std::optional<std::int32_t> pid) { activePid_ = pid; }
    // Whether reconnect() puts the compositor side in place.
    void setReconnectMakesReady(bool makesReady) { reconnectMakesReady_ = makesReady; }
    // The compositor reports `pid` active: every observer hears it, as the
    // event loop would deliver it.
    void activate(std::int32_t pid) {
        activePid_ = pid;
        const auto observers = observers_;  // an observer may remove itself
        for (const auto& [id, observer] : observers) {
            if (observers_.count(id) > 0) {
                observer(pid);
            }
        }
    }

    // Inspection.
    // The compositor's own state: the snapshot with every frame it settled.
    const std::optional<CompositorSnapshot>& current() const { return snapshot_; }
    std::optional<Rect> frameOf(std::string_view id) const {
        if (snapshot_) {
            for (const auto& w : snapshot_->windows) {
                if (w.id == id) {
                    return w.frame;
                }
            }
        }
        return std::nullopt;
    }
    const std::vector<MoveResize>& moveResizes() const { return moveResizes_; }
    int snapshotCalls() const { return snapshotCalls_; }
    int reconnectCalls() const { return reconnectCalls_; }
    std::size_t observerCount() const { return observers_.size(); }

    bool ready() override {
        handedOut_.reset();
        return ready_;
    }
    bool reconnect() override {
        handedOut_.reset();
        ++reconnectCalls_;
        ready_ = ready_ || reconnectMakesReady_;
        return ready_;
    }
    const CompositorSnapshot* snapshot(std::chrono::milliseconds /*timeout*/) override {
        handedOut_.reset();
        ++snapshotCalls_;
        if (!ready_ || !snapshot_) {
            return nullptr;
        }
        handedOut_ = std::make_unique<CompositorSnapshot>(*snapshot_);
        return handedOut_.get();
    }
    std::optional<Rect> moveResize(std::string_view id, Rect frame,
                                   std::chrono::milliseconds timeout) override {
        handedOut_.reset();
        moveResizes_.push_back({std::string(id), frame, timeout});
        if (!ready_ || !snapshot_) {
            return std::nullopt;
        }
        for (auto& w : snapshot_->windows) {
            if (w.id == id) {
                const auto settled = settle_(w, frame);
                if (settled) {
                    w.frame = *settled;
                }
                return settled;
            }
        }
        return std::nullopt;
    }
    std::optional<std::int32_t> activePid() override {
        handedOut_.reset();
        return activePid_;
    }
    ObserverId addActivationObserver(ActivationObserver observer) override {
        handedOut_.reset();
        observers_.emplace(++lastObserver_, std::move(observer));
        return lastObserver_;
    }
    void removeActivationObserver(ObserverId id) override {
        handedOut_.reset();
        observers_.erase(id);
    }

  private:
    bool ready_ = true;
    bool reconnectMakesReady_ = false;
    std::optional<CompositorSnapshot> snapshot_;
    Settle settle_ = exactly();
    std::optional<std::int32_t> activePid_;
    std::unique_ptr<CompositorSnapshot> handedOut_;
    std::vector<MoveResize> moveResizes_;
    int snapshotCalls_ = 0;
    int reconnectCalls_ = 0;
    std::map<ObserverId, ActivationObserver> observers_;
    ObserverId lastObserver_ = 0;
};

}  // namespace kadorina::testing
