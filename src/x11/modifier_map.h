#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kadorina {

class XConnection;

// Where the X server puts each modifier: the X modifier bit it sets and one
// key that produces it. Shift, Lock (Caps Lock) and Control have fixed bits;
// Alt, Super and Num Lock sit on whichever of Mod1...Mod5 the server's
// modifier mapping gives them, so they are looked up, never assumed.
//
// Carbon and NSEventModifierFlags masks map as: command ↔ Super, option ↔ Alt
// (Meta when no key carries Alt), control ↔ Control, shift ↔ Shift.
struct ModifierMap {
    struct Modifier {
        std::uint16_t mask = 0;    // 0: no key produces it
        std::uint8_t keycode = 0;  // a key that sets it; 0 when none
        friend bool operator==(const Modifier&, const Modifier&) = default;
    };

    Modifier shift;
    Modifier capsLock;
    Modifier control;
    Modifier alt;
    Modifier super;
    Modifier numLock;
    // Every key on each modifier bit (Shift, Lock, Control, Mod1...Mod5), no
    // zeros: the keys whose bare press sets the bit.
    std::array<std::vector<std::uint8_t>, 8> keysOfBit;

    // The eight X modifier bits (Shift, Lock, Control, Mod1...Mod5).
    static constexpr std::uint16_t kModifierBits = 0xff;

    // Keys of each modifier bit (the modifier mapping, Shift first) and the
    // keysyms of a key (every column of the keyboard mapping).
    using KeysymsOf = std::function<std::vector<std::uint32_t>(std::uint8_t keycode)>;
    static ModifierMap fromMapping(const std::array<std::vector<std::uint8_t>, 8>& keysOfBit,
                                   const KeysymsOf& keysymsOf);
    // Reads both mappings from the server; absent when it does not answer.
    static std::optional<ModifierMap> read(XConnection& conn);

    // The X modifier bits of a Carbon mask (carbon::cmdKey...). Absent when a
    // modifier of the mask is on no key, or shares its bit with a lock.
    std::optional<std::uint16_t> fromCarbon(std::uint32_t mods) const;
    // NSEventModifierFlags (shift, control, option, command, caps lock) of an
    // X event state.
    std::uint64_t eventFlags(std::uint32_t state) const;
    // The bits of the lock modifiers (Caps Lock, Num Lock), which must not
    // change whether a combination matches.
    std::uint16_t lockMask() const { return capsLock.mask | numLock.mask; }
    // The keys that set any bit of `mask`.
    std::vector<std::uint8_t> keysOf(std::uint16_t mask) const;

    friend bool operator==(const ModifierMap&, const ModifierMap&) = default;
};

}  // namespace kadorina
