#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kadorina {

// One process of a running application, as Workspace::runningApplications
// listed it. The handle stays bound to that process: once the process has
// ended its id may be given to another, and the handle never reaches that one.
//
// Contract: used by one thread at a time; may outlive the workspace that
// listed it; holds on to no more than the process's identity (destroying it
// does nothing to the process). Nothing throws.
class RunningApplication {
  public:
    RunningApplication() = default;
    RunningApplication(const RunningApplication&) = delete;
    RunningApplication& operator=(const RunningApplication&) = delete;
    virtual ~RunningApplication() = default;

    // The process id it had when listed. Only for showing: once the process
    // has ended, the id may name another process.
    virtual std::int32_t processIdentifier() const = 0;
    // Asks the process to quit politely (it may refuse), provided it still
    // runs and still is the application it was listed as. False when it has
    // ended, has become another program, or the request could not be
    // delivered; then no process was asked. A backend that cannot hold on to
    // the process itself says what window remains.
    virtual bool terminate() = 0;
};

// The running applications as the desktop sees them. Applications are named
// by process id (32-bit signed).
//
// Contract: main thread only; failure is an absent value, an empty list or a
// false result, never an exception. Observers are called on the main thread
// from the event loop, never inside the call that adds them, and are kept
// until removed or until the workspace is destroyed (an owner that dies first
// removes its observer).
class Workspace {
  public:
    using ObserverId = std::uint64_t;
    using ActivationObserver = std::function<void(std::int32_t pid)>;

    virtual ~Workspace() = default;

    // The process of the application the user is working in (the owner of
    // the active window), or absent when none is known.
    virtual std::optional<std::int32_t> frontmostApplicationPid() = 0;
    // This program's own process id.
    virtual std::int32_t processIdentifier() = 0;

    // Calls `observer` with the process id each time another application
    // becomes the frontmost one (including this program itself). Activations
    // whose process cannot be told are not reported.
    virtual ObserverId addActivationObserver(ActivationObserver observer) = 0;
    // Unknown or already removed ids are ignored.
    virtual void removeActivationObserver(ObserverId id) = 0;

    // The processes of the application known by `identifier`, in ascending
    // process id order; empty when none runs. Never this program's own
    // process, nor another instance of this program's own executable, under
    // whatever name it was installed. A process is asked to quit only through
    // its handle: a bare process id listed earlier may name another process
    // by the time the request is made.
    virtual std::vector<std::unique_ptr<RunningApplication>> runningApplications(
        std::string_view identifier) = 0;

    // Opens `url` with the desktop's handler for it. False when no handler
    // could be started; what the handler then does is not reported.
    virtual bool openURL(std::string_view url) = 0;
};

}  // namespace kadorina
