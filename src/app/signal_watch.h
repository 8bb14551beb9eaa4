#pragma once

#include <QSocketNotifier>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

namespace kadorina {

// Turns termination signals (SIGTERM, SIGINT, SIGHUP at logout) into calls
// on the main loop, so that the program ends through its orderly path
// instead of being killed where it stands.
//
// The signals are blocked and read from a signalfd(2). Blocking has to happen
// before any other thread starts, since every thread inherits the mask of its
// creator and a thread that does not block them would take the default
// action: so create this first thing in main, before the QApplication. The
// mask is also inherited by child processes across exec; whoever starts one
// must restore an empty mask in the child (posix_spawnattr_setsigmask, or
// sigprocmask between fork and exec).
//
// No signal handler runs, so nothing here needs process-wide state.
class SignalWatch {
  public:
    // Absent when the signals could not be routed (then they keep their
    // default action); `error` says why.
    static std::unique_ptr<SignalWatch> create(std::initializer_list<int> numbers,
                                               std::string* error = nullptr);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Calls `handler` with the signal number on the event loop of the calling
    // thread for every signal that arrives from now on (signals that arrived
    // before are delivered at once). Needs the QCoreApplication.
    void start(std::function<void(int)> handler);

  private:
    explicit SignalWatch(int fd);
    void readable();

    int fd_;
    std::function<void(int)> handler_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace kadorina
