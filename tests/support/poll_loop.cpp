/*
 * Runs queued work, timers and fd handlers on the thread that calls `runUntil` or `runOnce`, and
 * sleeps in `poll` in between. Other threads hand work over through `items_` under `mutex_`, then
 * write to an eventfd that ends the sleep early. `watches_` and `hooks_` are used without the
 * lock, so only the loop's thread may touch them.
 */
#include "poll_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <tuple>

namespace kadorina::testing {

PollLoop::PollLoop() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PollLoop::~PollLoop() {
    std::vector<std::thread> threads;
    {
        // The threads are joined without the lock, because work still running may call `post`,
        // which takes it. The eventfd is closed after the joins for the same reason.
        const std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        t.join();
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

void PollLoop::post(std::function<void()> work) {
    postAfter(std::chrono::milliseconds(0), std::move(work));
}

void PollLoop::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    {
        const std::lock_guard lock(mutex_);
        items_.push_back({Clock::now() + delay, sequence_++, std::move(work)});
    }
    wake();
}

void PollLoop::runInBackground(std::function<void()> work) {
    const std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(work));
}

void PollLoop::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

void PollLoop::watch(int fd, std::function<void()> onReadable) {
    watches_[fd] = std::move(onReadable);
}

void PollLoop::unwatch(int fd) {
    watches_.erase(fd);
}

void PollLoop::beforeSleep(std::function<void()> hook) {
    hooks_.push_back(std::move(hook));
}

bool PollLoop::runDue() {
    bool ran = false;
    for (;;) {
        // The item is taken out under the lock but run without it, so it may post again. What it
        // posts without delay runs in this same call.
        std::optional<std::function<void()>> work;
        {
            const std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            auto best = items_.end();
            for (auto it = items_.begin(); it != items_.end(); ++it) {
                if (it->due <= now &&
                    (best == items_.end() ||
                     std::tie(it->due, it->sequence) < std::tie(best->due, best->sequence))) {
                    best = it;
                }
            }
            if (best == items_.end()) {
                return ran;
            }
            work = std::move(best->work);
            items_.erase(best);
        }
        (*work)();
        ran = true;
    }
}

void PollLoop::turn(Clock::time_point wakeBy, const std::function<bool()>& done) {
    runDue();
    // Iterates over a copy, so a hook may add another, which first runs on the next turn.
    for (const auto& hook : std::vector(hooks_)) {
        hook();
    }
    if (done && done()) {
        return;
    }
    Clock::time_point until = wakeBy;
    {
        const std::lock_guard lock(mutex_);
        // An item posted after this scan is not missed: its wake leaves the eventfd readable, and
        // `poll` returns at once.
        for (const auto& item : items_) {
            until = std::min(until, item.due);
        }
    }
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    for (const auto& [fd, handler] : watches_) {
        fds.push_back({fd, POLLIN, 0});
    }
    // Rounded up so that 0.4 ms left sleeps 1 ms instead of spinning on zero. A time already past
    // is clamped to 0, since a negative timeout makes `poll` wait forever.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait, 0)));
    if (ready <= 0) {
        runDue();
        return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wakeFd_, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        // Looked up again because an earlier handler in this pass may have unwatched the fd.
        const auto it = watches_.find(fds[i].fd);
        if (it != watches_.end()) {
            const auto handler = it->second;  // it may unwatch itself
            handler();
        }
    }
    runDue();
}

bool PollLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return done();
        }
        turn(deadline, done);
    }
    return true;
}

}  // namespace kadorina::testing
