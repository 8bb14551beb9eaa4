/*
 * Hands work to the creating thread's event loop, through queued calls and timers tied to one
 * context object, or to a new thread per background run. Starting, counting and joining runs share
 * the worker list under one mutex. A flag per worker tells a finished thread from a running one
 * without waiting.
 */
#include "qt_dispatch.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <utility>

namespace kadorina {

QtDispatch::QtDispatch()
    : context_(std::make_unique<QObject>()), mainThread_(QThread::currentThreadId()) {}

QtDispatch::~QtDispatch() {
    joinBackground();
}

void QtDispatch::post(std::function<void()> work) {
    QMetaObject::invokeMethod(
        context_.get(), [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

void QtDispatch::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    QObject* context = context_.get();
    auto start = [context, delay, work = std::move(work)]() mutable {
        QTimer::singleShot(delay, Qt::CoarseTimer, context, std::move(work));
    };
    if (QThread::currentThreadId() == mainThread_) {
        start();
    } else {
        // Timers belong to a thread with an event loop: start it from there.
        post(std::move(start));
    }
}

void QtDispatch::runInBackground(std::function<void()> work) {
    const std::lock_guard lock(mutex_);
    // Joining ended threads before a new one starts keeps the list from growing. Their work is
    // over, so the join under the lock is short.
    reapFinished();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), finished] {
        work();
        finished->store(true);
    });
    workers_.push_back({std::move(thread), std::move(finished)});
}

void QtDispatch::reapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void QtDispatch::joinBackground() {
    // A run may start another one: join until none is left.
    for (;;) {
        // The list is taken out under the lock but joined without it: a run that calls
        // `runInBackground` needs the same mutex before it can end.
        std::vector<Worker> workers;
        {
            const std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        if (workers.empty()) {
            return;
        }
        for (auto& w : workers) {
            w.thread.join();
        }
    }
}

int QtDispatch::backgroundRunning() const {
    const std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& w : workers_) {
        n += w.finished->load() ? 0 : 1;
    }
    return n;
}

}  // namespace kadorina
