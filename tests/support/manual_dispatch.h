#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "ports/dispatch.h"

namespace kadorina::testing {

// A dispatcher whose main queue runs only when the test drains it, on the
// test's thread, with a clock the test advances. Background work runs on real
// threads (joined when the dispatcher goes away).
class ManualDispatch final : public Dispatch {
  public:
    ~ManualDispatch() override { joinBackground(); }

    void post(std::function<void()> work) override {
        const std::lock_guard lock(mutex_);
        queue_.push_back({now_, sequence_++, std::move(work)});
        changed_.notify_all();
    }
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        const std::lock_guard lock(mutex_);
        queue_.push_back({now_ + delay, sequence_++, std::move(work)});
        changed_.notify_all();
    }
    void runInBackground(std::function<void()> work) override {
        const std::lock_guard lock(mutex_);
        ++backgroundStarted_;
        threads_.emplace_back(std::move(work));
    }

    // Inspection and control.

    // Runs every main-queue item that is due, including items that the items
    // run here post. Returns how many ran.
    int drain() {
        int ran = 0;
        while (auto work = takeDue()) {
            (*work)();
            ++ran;
        }
        return ran;
    }
    // Moves the clock forward and runs what became due.
    int advance(std::chrono::milliseconds by) {
        {
            const std::lock_guard lock(mutex_);
            now_ += by;
        }
        return drain();
    }
    // Items waiting on the main queue (due or not).
    std::size_t pending() const {
        const std::lock_guard lock(mutex_);
        return queue_.size();
    }
    int backgroundStarted() const {
        const std::lock_guard lock(mutex_);
        return backgroundStarted_;
    }
    // Blocks until the main queue holds at least `count` items or `timeout`
    // passes; for work posted from background threads.
    bool waitForPending(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return queue_.size() >= count; });
    }
    void joinBackground() {
        std::vector<std::thread> threads;
        {
            const std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) {
            t.join();
        }
    }

  private:
    struct Item {
        std::chrono::milliseconds due;
        std::uint64_t sequence;
        std::function<void()> work;
    };

    std::optional<std::function<void()>> takeDue() {
        const std::lock_guard lock(mutex_);
        auto best = queue_.end();
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->due <= now_ &&
                (best == queue_.end() ||
                 std::tie(it->due, it->sequence) < std::tie(best->due, best->sequence))) {
                best = it;
            }
        }
        if (best == queue_.end()) {
            return std::nullopt;
        }
        auto work = std::move(best->work);
        queue_.erase(best);
        return work;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    std::vector<std::thread> threads_;
    std::chrono::milliseconds now_{0};
    std::uint64_t sequence_ = 0;
    int backgroundStarted_ = 0;
};

}  // namespace kadorina::testing
