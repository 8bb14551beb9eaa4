#pragma once

#include <cstdint>
#include <functional>

namespace kadorina {

// Four printable ASCII characters read as a big-endian number ("abcd" is
// 0x61626364), the form of a hot key signature.
constexpr std::uint32_t fourCharCode(const char (&text)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

// What a hot key is registered under and reported with: the registering
// program's signature and a number of its choosing.
struct HotKeyId {
    std::uint32_t signature = 0;
    std::uint32_t id = 0;
    friend bool operator==(const HotKeyId&, const HotKeyId&) = default;
};

// The outcome of one registration.
enum class HotKeyStatus {
    registered,    // the combination is ours until unregistered
    taken,         // another program holds the combination
    unavailable,   // this system cannot deliver it: no such key, a modifier no key
                   // produces, or a combination the system itself swallows
    duplicate,     // the same combination is already registered through this service
    disconnected,  // the connection to the system is gone
};

// System-wide hot keys: key combinations that reach this program whichever
// window has the keyboard focus.
//
// Contract: main thread only. A combination is a macOS virtual key code and a
// Carbon modifier mask (keys/modifiers.h); lock keys (Caps Lock, Num Lock)
// never stop a registered combination from firing. A registration lives until
// `unregisterHotKey` or the end of the service, which releases whatever is
// still registered; an unregistered combination is free for other programs
// when the call returns. Press handlers run on the main thread inside the
// service's event dispatch, once per press of a registered combination (a key
// held down fires once, not once per auto-repeat), and receive the identifier
// the combination was registered under; a handler should only hand the press
// on (it may call the service). Failures are values; nothing throws.
//
// Another program can take a registered combination back in a way the system
// does not refuse (on X, a grab of another kind made later, which wins), or a
// change of the keyboard can leave it with no key. Such a registration stops
// delivering presses and claims nothing any more: loss handlers then run once
// for it, on the main thread, outside the service's own bookkeeping (they may
// call the service). It stays registered until unregistered.
class HotKeyService {
  public:
    // Names one registration; 0 names none.
    using Ref = std::uint64_t;
    // Names one installed handler; 0 names none.
    using HandlerToken = std::uint64_t;
    using PressHandler = std::function<void(HotKeyId)>;
    using LossHandler = std::function<void(Ref)>;

    struct Registration {
        HotKeyStatus status = HotKeyStatus::unavailable;
        Ref ref = 0;  // non-zero exactly when `status` is `registered`
    };

    virtual ~HotKeyService() = default;

    // Adds a handler for presses of every combination registered through this
    // service. Returns 0 when it could not be installed.
    virtual HandlerToken installHandler(PressHandler handler) = 0;
    // Adds a handler told of each registration that stopped delivering
    // presses. Returns 0 when it could not be installed.
    virtual HandlerToken installLossHandler(LossHandler handler) = 0;
    // Removes a handler of either kind; it is not called again. Unknown tokens
    // are ignored.
    virtual void removeHandler(HandlerToken token) = 0;

    // Claims `code` with the modifiers `mods` for this program. Nothing stays
    // claimed when the result is not `registered`.
    virtual Registration registerHotKey(std::uint32_t code, std::uint32_t mods, HotKeyId id) = 0;
    // Releases a registration. Unknown refs are ignored.
    virtual void unregisterHotKey(Ref ref) = 0;
};

}  // namespace kadorina
