/*
 * Types a key as fake XTEST events: the code becomes an X keycode, the wanted flags become
 * modifier keycodes from the server's map, and modifiers go down before the key and come up after
 * it in reverse order. All lookups come before the first event, so an early false has sent
 * nothing. The result is true only if checking the batch finds no event refused.
 */
#include "xtest_key_poster.h"

#include <xcb/xtest.h>

#include <vector>

#include "key_table.h"
#include "keys/modifiers.h"

namespace kadorina {

XTestKeyPoster::XTestKeyPoster(XConnection& conn, const XKeymap& keymap)
    : conn_(conn), keymap_(keymap) {
    available_ = conn_.extension(&xcb_test_id) != nullptr;
}

bool XTestKeyPoster::press(std::uint32_t code, std::uint64_t flags) {
    const auto keycode = KeyTable::xKeycode(code);
    if (!available_ || !keycode) {
        return false;
    }
    const ModifierMap& map = keymap_.modifiers();
    const struct {
        std::uint64_t flag;
        const ModifierMap::Modifier& modifier;
    } modifiers[] = {
        {event_flags::shift, map.shift},
        {event_flags::control, map.control},
        {event_flags::option, map.alt},
        {event_flags::command, map.super},
    };
    std::vector<std::uint8_t> held;
    for (const auto& m : modifiers) {
        if ((flags & m.flag) == 0) {
            continue;
        }
        if (m.modifier.keycode == 0) {
            return false;
        }
        held.push_back(m.modifier.keycode);
    }

    // The whole sequence goes out in one batch, the releases included, so no
    // key stays down whichever event the server refuses.
    std::vector<xcb_void_cookie_t> cookies;
    const auto send = [&](std::uint8_t type, std::uint8_t key) {
        cookies.push_back(xcb_test_fake_input_checked(conn_.raw(), type, key, XCB_CURRENT_TIME,
                                                      XCB_NONE, 0, 0, 0));
    };
    for (const std::uint8_t key : held) {
        send(XCB_KEY_PRESS, key);
    }
    send(XCB_KEY_PRESS, *keycode);
    send(XCB_KEY_RELEASE, *keycode);
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        send(XCB_KEY_RELEASE, *it);
    }
    bool ok = true;
    for (const auto cookie : cookies) {
        // The check stands before `ok` in the condition, so each cookie is still checked after an
        // earlier one has failed.
        ok = !conn_.check(cookie) && ok;
    }
    return ok;
}

}  // namespace kadorina
