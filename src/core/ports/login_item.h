#pragma once

#include <cstdint>

namespace kadorina {

// Whether the program starts by itself when the user logs in.
//
// Contract: main thread only. Every call answers from the state of the system
// at the time of the call (nothing is cached). Failures are values: a change
// that could not be made returns false and leaves the status as the system
// reports it; nothing throws, nothing is shown. A setting the system holds
// in a form that cannot be read counts as not registered; an implementation
// may tell the user so through a sink it was given.
class LoginItem {
  public:
    enum class Status : std::uint8_t {
        notRegistered = 0,
        enabled = 1,
        // Registered, but the user still has to allow it in the system's
        // settings before it takes effect.
        requiresApproval = 2,
        notFound = 3,
    };

    virtual ~LoginItem() = default;

    virtual Status status() = 0;
    // Makes the program start at login. True when that is now the case or
    // waits only for the user's approval.
    virtual bool registerItem() = 0;
    // Stops the program from starting at login. True when it no longer does.
    virtual bool unregisterItem() = 0;
    // Shows the user where login items are approved and managed. Nothing
    // reports whether anything opened.
    virtual void openLoginItemsSettings() = 0;
};

}  // namespace kadorina
