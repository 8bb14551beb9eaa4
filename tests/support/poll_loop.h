#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ports/dispatch.h"

namespace kadorina::testing {

// A small main loop for tests and benchmarks that need real time and real
// file descriptors (an X connection): the main queue of `Dispatch`, timers,
// and fd watches, run on the thread that calls `runUntil`.
class PollLoop final : public Dispatch {
  public:
    PollLoop();
    ~PollLoop() override;
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    // Dispatch; `post` and `postAfter` may be called from any thread.
    void post(std::function<void()> work) override;
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
    void runInBackground(std::function<void()> work) override;

    // Calls `onReadable` whenever `fd` is readable, until `unwatch`.
    void watch(int fd, std::function<void()> onReadable);
    void unwatch(int fd);
    // Runs `hook` each time before the loop sleeps.
    void beforeSleep(std::function<void()> hook);

    // Runs the loop until `done()` holds or `timeout` has passed; returns
    // `done()`. `done` is checked after every turn.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Runs what is due and what is readable now, without sleeping.
    void runOnce() { turn(std::chrono::steady_clock::now(), nullptr); }

  private:
    using Clock = std::chrono::steady_clock;
    struct Item {
        Clock::time_point due;
        std::uint64_t sequence;
        std::function<void()> work;
    };

    // One turn: due work, hooks, then (unless `done` already holds) one poll
    // until `wakeBy` at the latest and what it found.
    void turn(Clock::time_point wakeBy, const std::function<bool()>& done);
    bool runDue();
    void wake();

    std::mutex mutex_;
    std::vector<Item> items_;
    std::uint64_t sequence_ = 0;
    std::vector<std::thread> threads_;
    int wakeFd_ = -1;
    std::map<int, std::function<void()>> watches_;
    std::vector<std::function<void()>> hooks_;
};

}  // namespace kadorina::testing
