#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QObject;
class QSocketNotifier;

namespace kadorina {

// One running tray application per user session: a later launch hands over
// to the running one (which opens its settings window) and ends.
//
// The session is the display the program was started for: $WAYLAND_DISPLAY
// when set, else $DISPLAY without its screen number. One user may have
// several (a login on each seat, nested and virtual X servers, test sessions
// side by side), and they share one $XDG_RUNTIME_DIR and one systemd user
// bus, so the display is part of every name below.
//
// Who runs is decided by one thing only: an advisory lock (flock(2)) on
// `<dir>/kadorina-<display>.lock`, where <dir> is $XDG_RUNTIME_DIR or,
// without one, a private directory `kadorina-<uid>` (0700, owned by the
// user, checked) in the temporary directory. The kernel drops the lock with
// the last descriptor of its open file, so a crashed instance never stands
// in the way. The holder listens on a Unix socket `<dir>/kadorina-<display>.sock`
// beside it; a socket file with no lock holder is a crashed instance's and is
// replaced. A later launch that finds the lock held connects, sends
// "activate\n", and ends once the holder has answered "ok\n".
//
// The session bus is deliberately not used: a bus name would be a second
// authority beside the lock that could disagree with it (a name whose owner
// hangs, a bus shared by every login of the user, no bus at all), and asking
// the bus needs a QCoreApplication and its threads, while this check runs
// before any thread exists so that the restore guard can be forked after it.
//
// Descriptors are close-on-exec, so that no program the application starts
// keeps the lock (and with it the instance) alive after it ends. A process
// forked on purpose (the restore guard) shares the lock through
// `lockDescriptor` for as long as it keeps that descriptor.
//
// Threads: `claim` runs in any thread and blocks for at most about
// kRetryFor + kAnswerWait; the other members belong to the thread with the
// event loop that serves (the main thread).
class SingleInstance {
  public:
    // Where the lock and the socket of this session live.
    struct Place {
        std::filesystem::path lock;
        std::filesystem::path socket;
    };

    enum class Outcome {
        first,        // this process holds the lock: run (`instance` is set)
        handedOver,   // the running instance answered: end with status 0
        noAnswer,     // the lock stayed held and no holder answered
        unavailable,  // no place for the lock: run without one (`message` says why)
    };

    struct Claim {
        Outcome outcome = Outcome::unavailable;
        std::unique_ptr<SingleInstance> instance;
        std::string message;
    };

    // How long a launch keeps trying to take the lock or hand over: an
    // instance that is quitting stops answering before it lets the lock go.
    static constexpr std::chrono::milliseconds kRetryFor{2000};
    static constexpr std::chrono::milliseconds kRetryPause{50};
    // How long a launch waits for the answer of a holder it reached: one
    // that is still starting answers once its event loop runs.
    static constexpr std::chrono::milliseconds kAnswerWait{5000};
    // How long a connected peer may take to send its request.
    static constexpr std::chrono::milliseconds kPeerLimit{2000};

    // The place for this process's environment (see above); absent, with
    // the reason in `error`, when no usable directory exists.
    static std::optional<Place> placeFromEnvironment(std::string* error = nullptr);

    // Takes the lock of `place`, or hands over to its holder, retrying for
    // kRetryFor. Creates no thread.
    static Claim claim(const Place& place);
    // The same for this process's environment.
    static Claim claim();

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const Place& place() const { return place_; }
    // The descriptor that holds the lock (close-on-exec).
    int lockDescriptor() const { return lock_; }

    // Answers later launches from the event loop: each request is answered
    // and then `activate` is called, from the loop, never inside a wait.
    // Needs the QCoreApplication.
    void serve(std::function<void()> activate);
    // Stops answering and removes the socket, keeping the lock: launches from
    // now on wait for the lock to be let go. For a program that is ending.
    void stopServing();

  private:
    struct Peer;

    SingleInstance(Place place, int lock, int listener);
    void acceptPeers();
    void readPeer(std::uint64_t id);
    void answerPeer(std::uint64_t id);
    void dropPeer(std::uint64_t id);

    Place place_;
    int lock_;
    int listener_;
    std::function<void()> activate_;
    std::unique_ptr<QObject> context_;
    QSocketNotifier* listening_ = nullptr;  // owned by context_
    // By a number of their own: a descriptor number is reused as soon as it
    // is closed, while a timer may still name the peer that had it.
    std::map<std::uint64_t, std::unique_ptr<Peer>> peers_;
    std::uint64_t nextPeer_ = 0;
};

}  // namespace kadorina
