#pragma once

#include <cstdint>

namespace kadorina {

// Synthetic key presses, delivered as if typed on the keyboard.
//
// Contract: main thread only. `press` holds down the modifiers named in
// `flags` (NSEventModifierFlags: shift, control, option, command; other bits
// are ignored), presses and releases the key `code` (a macOS virtual key
// code), then releases the modifiers in reverse order. Every key it pressed is
// released again on every path. It returns true when the system accepted
// every event; false when the key or one of the modifiers has no key on this
// keyboard (then nothing is sent) or the system refused the events.
class KeyPoster {
  public:
    virtual ~KeyPoster() = default;

    virtual bool press(std::uint32_t code, std::uint64_t flags) = 0;
};

}  // namespace kadorina
