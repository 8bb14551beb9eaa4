#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ports/dispatch.h"

namespace kadorina {

// What a bus thread (BusThread) hands to the main thread of a link to a
// compositor, with the unique bus name of the one peer whose calls count.
//
// Contract: thread-safe. Each `push` posts a wake-up to the main thread that
// runs `onArrival` there, unless `alive` has expired by then (the link has
// gone). The main thread takes messages in the order they were pushed
// (`next`), or waits, at most until a deadline, for the first that matches
// (`waitFor`), leaving the others where they were.
template <class Message>
class BusInbox {
  public:
    BusInbox(Dispatch& dispatch, std::weak_ptr<bool> alive, std::function<void()> onArrival)
        : dispatch_(dispatch), alive_(std::move(alive)), onArrival_(std::move(onArrival)) {}
    BusInbox(const BusInbox&) = delete;
    BusInbox& operator=(const BusInbox&) = delete;

    void push(Message m) {
        {
            const std::lock_guard lock(mutex_);
            messages_.push_back(std::move(m));
        }
        arrived_.notify_all();
        dispatch_.post([alive = alive_, onArrival = onArrival_] {
            if (alive.lock()) {
                onArrival();
            }
        });
    }

    std::optional<Message> next() {
        const std::lock_guard lock(mutex_);
        if (messages_.empty()) {
            return std::nullopt;
        }
        Message m = std::move(messages_.front());
        messages_.pop_front();
        return m;
    }

    template <class Predicate>
    std::optional<Message> waitFor(Predicate matches,
                                   std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (auto m = take(matches)) {
                return m;
            }
            if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
                return take(matches);
            }
        }
    }

    // Everything still queued, for a link that is closing.
    std::deque<Message> takeAll() {
        const std::lock_guard lock(mutex_);
        return std::exchange(messages_, {});
    }

    // The peer: empty while it has no owner on the bus.
    void setPeer(std::string name) {
        const std::lock_guard lock(mutex_);
        peer_ = std::move(name);
    }
    // The owner found by asking the bus, unless a change announced meanwhile
    // (which is newer) has set it already.
    void setPeerUnlessKnown(std::string name) {
        const std::lock_guard lock(mutex_);
        if (peer_.empty()) {
            peer_ = std::move(name);
        }
    }
    bool hasPeer() const {
        const std::lock_guard lock(mutex_);
        return !peer_.empty();
    }
    bool isPeer(const char* sender) const {
        const std::lock_guard lock(mutex_);
        return sender != nullptr && !peer_.empty() && peer_ == sender;
    }

  private:
    template <class Predicate>
    std::optional<Message> take(Predicate& matches) {
        for (auto it = messages_.begin(); it != messages_.end(); ++it) {
            if (matches(*it)) {
                Message m = std::move(*it);
                messages_.erase(it);
                return m;
            }
        }
        return std::nullopt;
    }

    Dispatch& dispatch_;
    const std::weak_ptr<bool> alive_;
    const std::function<void()> onArrival_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Message> messages_;
    std::string peer_;
};

}  // namespace kadorina
