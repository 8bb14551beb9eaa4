#pragma once

#include <chrono>
#include <functional>

namespace kadorina {

// Where work runs: the main thread (which owns every UI and X11 object) or a
// background thread.
//
// Contract: `post` and `postAfter` may be called from any thread; the work
// runs later on the main thread, never inside the call, and posts of one
// thread run in the order they were made. `runInBackground` starts the work
// on a thread other than the main thread and returns at once. Work that is
// still queued when the dispatcher is destroyed is dropped, never run.
class Dispatch {
  public:
    virtual ~Dispatch() = default;

    virtual void post(std::function<void()> work) = 0;
    virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    virtual void runInBackground(std::function<void()> work) = 0;
};

}  // namespace kadorina
