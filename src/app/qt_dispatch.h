#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ports/dispatch.h"

namespace kadorina {

// The main queue is the Qt event loop of the thread that creates this object
// (the GUI thread); background work runs on threads of its own.
//
// Work posted to the main queue is delivered as a queued call to a context
// object owned here, so it runs from the event loop in the order it was
// posted (per posting thread), and is dropped with the context when this
// object goes away. Delays use coarse Qt timers started on the main thread.
//
// Background threads are joined by `joinBackground` and by the destructor,
// before the context goes away, so that nothing a background run posts can
// reach a destroyed queue. Create after the QCoreApplication; destroy on the
// thread that created it.
class QtDispatch final : public Dispatch {
  public:
    QtDispatch();
    ~QtDispatch() override;
    QtDispatch(const QtDispatch&) = delete;
    QtDispatch& operator=(const QtDispatch&) = delete;

    void post(std::function<void()> work) override;
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
    void runInBackground(std::function<void()> work) override;

    // Waits until every background run has finished. Main thread only, and
    // only when no run waits for the main queue (the event loop has ended, or
    // the runs never wait for it).
    void joinBackground();
    // Background runs that have not finished yet.
    int backgroundRunning() const;

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void reapFinished();

    std::unique_ptr<QObject> context_;
    Qt::HANDLE mainThread_;
    mutable std::mutex mutex_;
    std::vector<Worker> workers_;
};

}  // namespace kadorina
