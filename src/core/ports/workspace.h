#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace kadorina {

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

    // The processes of the application known by `identifier`; empty when
    // none runs.
    virtual std::vector<std::int32_t> runningApplications(std::string_view identifier) = 0;
    // Asks the process to quit politely; it may refuse. False when the
    // request could not be delivered (e.g. the process has gone).
    virtual bool terminate(std::int32_t pid) = 0;

    // Opens `url` with the desktop's handler for it. False when no handler
    // could be started; what the handler then does is not reported.
    virtual bool openURL(std::string_view url) = 0;
};

}  // namespace kadorina
