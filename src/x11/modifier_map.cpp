/*
 * Finds the X modifier bit and a key for Shift, Caps Lock, Control, Alt, Super and Num Lock, then
 * translates masks with the result. `read` takes the two mappings from the server and hands them
 * to `fromMapping`, which needs no connection and works on plain tables. The finished value is a
 * snapshot that `fromCarbon`, `eventFlags` and `keysOf` only consult, so a changed mapping shows
 * up only after another `read`.
 */
#include "modifier_map.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <initializer_list>

#include "keys/modifiers.h"
#include "x_connection.h"

namespace kadorina {

namespace {

// The first key on bit `bit` that carries one of `keysyms`, preferring the
// earlier keysym of the list (Super_L over Super_R).
std::optional<ModifierMap::Modifier> find(const std::array<std::vector<std::uint8_t>, 8>& keysOfBit,
                                          const ModifierMap::KeysymsOf& keysymsOf, int bit,
                                          std::initializer_list<std::uint32_t> keysyms) {
    for (const std::uint32_t wanted : keysyms) {
        for (const std::uint8_t keycode : keysOfBit[bit]) {
            // Zero marks an unused slot in a modifier's row, not a key, so its keysyms are never
            // asked for.
            if (keycode == 0) {
                continue;
            }
            const auto syms = keysymsOf(keycode);
            if (std::find(syms.begin(), syms.end(), wanted) != syms.end()) {
                return ModifierMap::Modifier{static_cast<std::uint16_t>(1u << bit), keycode};
            }
        }
    }
    return std::nullopt;
}

// The lowest of Mod1...Mod5 whose keys carry one of `keysyms`.
ModifierMap::Modifier findMod(const std::array<std::vector<std::uint8_t>, 8>& keysOfBit,
                              const ModifierMap::KeysymsOf& keysymsOf,
                              std::initializer_list<std::uint32_t> keysyms) {
    // Bits 0 to 2 are Shift, Lock and Control, so Mod1 starts at 3. The whole keysym list is tried
    // on one bit before the next: Alt_R on Mod1 wins over Alt_L on Mod2.
    for (int bit = 3; bit < 8; ++bit) {
        if (const auto m = find(keysOfBit, keysymsOf, bit, keysyms)) {
            return *m;
        }
    }
    return {};
}

// A fixed bit: the key carrying one of `keysyms` if any, else its first key.
ModifierMap::Modifier fixedBit(const std::array<std::vector<std::uint8_t>, 8>& keysOfBit,
                               const ModifierMap::KeysymsOf& keysymsOf, int bit,
                               std::initializer_list<std::uint32_t> keysyms) {
    if (const auto m = find(keysOfBit, keysymsOf, bit, keysyms)) {
        return *m;
    }
    // Unlike `findMod`, the mask is set even when the row is empty, because the bit's meaning does
    // not depend on a key; only the keycode is then 0.
    for (const std::uint8_t keycode : keysOfBit[bit]) {
        if (keycode != 0) {
            return {static_cast<std::uint16_t>(1u << bit), keycode};
        }
    }
    return {static_cast<std::uint16_t>(1u << bit), 0};
}

}  // namespace

ModifierMap ModifierMap::fromMapping(const std::array<std::vector<std::uint8_t>, 8>& keysOfBit,
                                     const KeysymsOf& keysymsOf) {
    ModifierMap m;
    m.shift = fixedBit(keysOfBit, keysymsOf, 0, {XKB_KEY_Shift_L, XKB_KEY_Shift_R});
    m.capsLock = fixedBit(keysOfBit, keysymsOf, 1, {XKB_KEY_Caps_Lock});
    m.control = fixedBit(keysOfBit, keysymsOf, 2, {XKB_KEY_Control_L, XKB_KEY_Control_R});
    m.alt = findMod(keysOfBit, keysymsOf, {XKB_KEY_Alt_L, XKB_KEY_Alt_R});
    if (m.alt.mask == 0) {
        m.alt = findMod(keysOfBit, keysymsOf, {XKB_KEY_Meta_L, XKB_KEY_Meta_R});
    }
    m.super = findMod(keysOfBit, keysymsOf, {XKB_KEY_Super_L, XKB_KEY_Super_R});
    m.numLock = findMod(keysOfBit, keysymsOf, {XKB_KEY_Num_Lock});
    for (std::size_t bit = 0; bit < keysOfBit.size(); ++bit) {
        for (const std::uint8_t keycode : keysOfBit[bit]) {
            if (keycode != 0) {
                m.keysOfBit[bit].push_back(keycode);
            }
        }
    }
    return m;
}

std::vector<std::uint8_t> ModifierMap::keysOf(std::uint16_t mask) const {
    std::vector<std::uint8_t> out;
    for (std::size_t bit = 0; bit < keysOfBit.size(); ++bit) {
        // Keys come out in bit order: 0x41 gives those of Shift, then those of Mod4. A key listed
        // on two requested bits appears twice, and bits above the eighth select nothing.
        if ((mask & (1U << bit)) != 0) {
            out.insert(out.end(), keysOfBit[bit].begin(), keysOfBit[bit].end());
        }
    }
    return out;
}

std::optional<ModifierMap> ModifierMap::read(XConnection& conn) {
    auto modmap = conn.reply(xcb_get_modifier_mapping(conn.raw()), xcb_get_modifier_mapping_reply);
    if (!modmap) {
        return std::nullopt;
    }
    const xcb_setup_t* setup = xcb_get_setup(conn.raw());
    const int first = setup->min_keycode;
    // Both ends are included: keycodes 8 to 255 make 248. The protocol starts keycodes at 8, so
    // the count fits the request's 8-bit field.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto keymap = conn.reply(
        xcb_get_keyboard_mapping(conn.raw(), setup->min_keycode, static_cast<std::uint8_t>(count)),
        xcb_get_keyboard_mapping_reply);
    if (!keymap) {
        return std::nullopt;
    }

    std::array<std::vector<std::uint8_t>, 8> keysOfBit;
    const xcb_keycode_t* keycodes = xcb_get_modifier_mapping_keycodes(modmap.reply.get());
    const int perBit = modmap.reply->keycodes_per_modifier;
    for (int bit = 0; bit < 8; ++bit) {
        // The reply is one flat array of eight equal rows. With 4 keycodes per modifier, Control
        // (bit 2) takes elements 8 to 11.
        keysOfBit[bit].assign(keycodes + bit * perBit, keycodes + (bit + 1) * perBit);
    }
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(keymap.reply.get());
    const int perKey = keymap.reply->keysyms_per_keycode;
    const int total = xcb_get_keyboard_mapping_keysyms_length(keymap.reply.get());
    const auto keysymsOf = [&](std::uint8_t keycode) {
        std::vector<std::uint32_t> out;
        // With 7 keysyms per key and a first keycode of 8, keycode 38 starts at (38 - 8) * 7 =
        // 210. A keycode outside the table gets an empty list, which matches no keysym. The lambda
        // reads straight from `keymap`, so it must not be kept beyond this call.
        const int index = (keycode - first) * perKey;
        if (keycode < first || index + perKey > total) {
            return out;
        }
        out.assign(syms + index, syms + index + perKey);
        return out;
    };
    return fromMapping(keysOfBit, keysymsOf);
}

std::optional<std::uint16_t> ModifierMap::fromCarbon(std::uint32_t mods) const {
    std::uint16_t out = 0;
    const struct {
        std::uint32_t carbon;
        const Modifier& modifier;
    } pairs[] = {
        {carbon::shiftKey, shift},
        {carbon::controlKey, control},
        {carbon::optionKey, alt},
        {carbon::cmdKey, super},
    };
    for (const auto& p : pairs) {
        if ((mods & p.carbon) == 0) {
            continue;
        }
        // The whole mask is refused rather than the one modifier dropped, since Command+C would
        // otherwise turn into a bare C. When all are usable their bits add up: Shift 0x01 and
        // Super on Mod4 0x40 give 0x41.
        if (p.modifier.mask == 0 || (p.modifier.mask & lockMask()) != 0) {
            return std::nullopt;
        }
        out |= p.modifier.mask;
    }
    return out;
}

std::uint64_t ModifierMap::eventFlags(std::uint32_t state) const {
    std::uint64_t flags = 0;
    const struct {
        std::uint16_t mask;
        std::uint64_t flag;
    } pairs[] = {
        {capsLock.mask, event_flags::capsLock}, {shift.mask, event_flags::shift},
        {control.mask, event_flags::control},   {alt.mask, event_flags::option},
        {super.mask, event_flags::command},
    };
    for (const auto& p : pairs) {
        // State bits with no entry above, such as Num Lock's or the pointer buttons', are ignored.
        // With Super on Mod4, state 0x44 gives control and command.
        if (p.mask != 0 && (state & p.mask) != 0) {
            flags |= p.flag;
        }
    }
    return flags;
}

}  // namespace kadorina
