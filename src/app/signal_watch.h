#pragma once

#include <signal.h>

#include <QSocketNotifier>
#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

namespace kadorina {

// Every signal whose default action ends the process without it being at
// fault (signal(7)): sent by a user, the session or the system (SIGHUP at
// logout, SIGPWR before a power cut, a resource limit's SIGXCPU or SIGXFSZ,
// a timer of a library), each ends the program through its orderly quit, as
// SIGTERM does, so that the system shortcuts it switched off come back on.
// Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) keep
// their default action: after one nothing in the process can be trusted to
// run, and a watcher outside it restores instead. SIGPIPE is not here: the
// program ignores it, so that a closed pipe on standard error makes a write
// fail instead of ending it. (SIGPOLL is SIGIO on Linux.)
inline constexpr std::array kOrderlyQuitSignals{
    SIGTERM,   SIGINT,  SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
    SIGVTALRM, SIGPROF, SIGIO,  SIGXCPU, SIGXFSZ, SIGPWR,  SIGSTKFLT,
};

// Turns termination signals (kOrderlyQuitSignals) into calls on the main
// loop, so that the program ends through its orderly path instead of being
// killed where it stands.
//
// The signals are blocked and read from a signalfd(2). Blocking has to happen
// before any other thread starts, since every thread inherits the mask of its
// creator and a thread that does not block them would take the default
// action: so create this first thing in main, before the QApplication. The
// mask is also inherited by child processes across exec, as is an ignored
// signal (SIGPIPE); whoever starts one must restore an empty mask and the
// default actions in the child (posix_spawnattr_setsigmask and
// setsigdefault, or sigprocmask and sigaction between fork and exec).
//
// No signal handler runs, so nothing here needs process-wide state.
class SignalWatch {
  public:
    // Absent when the signals could not be routed (then they keep their
    // default action); `error` says why.
    static std::unique_ptr<SignalWatch> create(std::span<const int> numbers,
                                               std::string* error = nullptr);
    static std::unique_ptr<SignalWatch> create(std::initializer_list<int> numbers,
                                               std::string* error = nullptr) {
        return create(std::span<const int>(numbers.begin(), numbers.size()), error);
    }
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
