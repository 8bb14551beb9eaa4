#include "x_hot_key_service.h"

#include <algorithm>
#include <utility>

#include "key_table.h"
#include "keys/modifiers.h"

namespace kadorina {

namespace {

// Every subset of `bits`, 0 included.
std::vector<std::uint16_t> subsets(std::uint16_t bits) {
    std::vector<std::uint16_t> out;
    for (std::uint16_t s = bits;; s = static_cast<std::uint16_t>((s - 1) & bits)) {
        out.push_back(s);
        if (s == 0) {
            break;
        }
    }
    return out;
}

}  // namespace

XHotKeyService::XHotKeyService(XConnection& conn, XKeymap& keymap) : conn_(conn), keymap_(keymap) {
    pressSub_ =
        conn_.subscribe(XCB_KEY_PRESS, [this](const xcb_generic_event_t& e) { onKeyPress(e); });
    releaseSub_ =
        conn_.subscribe(XCB_KEY_RELEASE, [this](const xcb_generic_event_t& e) { onKeyRelease(e); });
    keymapSub_ = keymap_.onChange([this] { regrabAll(); });
}

XHotKeyService::~XHotKeyService() {
    const auto entries = std::move(entries_);
    entries_.clear();
    for (const auto& e : entries) {
        if (e.grab) {
            ungrab(*e.grab);
        }
    }
    conn_.flush();
}

HotKeyService::HandlerToken XHotKeyService::installHandler(PressHandler handler) {
    if (!handler) {
        return 0;
    }
    const HandlerToken token = nextToken_++;
    handlers_.emplace(token, std::move(handler));
    return token;
}

void XHotKeyService::removeHandler(HandlerToken token) {
    handlers_.erase(token);
}

std::optional<XHotKeyService::Grab> XHotKeyService::resolve(std::uint32_t code, std::uint32_t mods,
                                                            HotKeyStatus& why) const {
    why = HotKeyStatus::unavailable;
    const auto keycode = KeyTable::xKeycode(code);
    if (!keycode) {
        return std::nullopt;
    }
    constexpr std::uint32_t kControlOption = carbon::controlKey | carbon::optionKey;
    if ((mods & kControlOption) == kControlOption && KeyTable::isConsoleSwitchKey(code)) {
        return std::nullopt;
    }
    const ModifierMap& modifiers = keymap_.modifiers();
    const auto xmods = modifiers.fromCarbon(mods);
    if (!xmods) {
        return std::nullopt;
    }
    return Grab{*keycode, *xmods, modifiers.lockMask()};
}

HotKeyStatus XHotKeyService::grab(const Grab& g) {
    const auto variants = subsets(g.locks);
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(variants.size());
    for (const std::uint16_t locks : variants) {
        cookies.push_back(xcb_grab_key_checked(conn_.raw(), 0, conn_.root(), g.mods | locks,
                                               g.keycode, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    }
    std::vector<std::optional<XError>> errors;
    errors.reserve(cookies.size());
    for (const auto cookie : cookies) {
        errors.push_back(conn_.check(cookie));
    }
    if (std::none_of(errors.begin(), errors.end(), [](const auto& e) { return e.has_value(); })) {
        return HotKeyStatus::registered;
    }
    // Roll back: nothing of a refused combination stays grabbed.
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (!errors[i]) {
            xcb_ungrab_key(conn_.raw(), g.keycode, conn_.root(), g.mods | variants[i]);
        }
    }
    conn_.flush();
    const auto has = [&](auto pred) { return std::any_of(errors.begin(), errors.end(), pred); };
    if (has([](const auto& e) { return e && e->lostConnection(); })) {
        return HotKeyStatus::disconnected;
    }
    if (has([](const auto& e) { return e && e->code == XError::kBadAccess; })) {
        return HotKeyStatus::taken;
    }
    return HotKeyStatus::unavailable;
}

void XHotKeyService::ungrab(const Grab& g) {
    // A grab another entry holds as well (the same keys after a mapping
    // change) stays: on X the two are one.
    for (const std::uint16_t locks : subsets(g.locks)) {
        if (!held(g.keycode, static_cast<std::uint16_t>(g.mods | locks))) {
            xcb_ungrab_key(conn_.raw(), g.keycode, conn_.root(), g.mods | locks);
        }
    }
    // Flushed by the caller, so the combination is free for others at once.
}

HotKeyService::Registration XHotKeyService::registerHotKey(std::uint32_t code, std::uint32_t mods,
                                                           HotKeyId id) {
    if (conn_.lost()) {
        return {HotKeyStatus::disconnected, 0};
    }
    HotKeyStatus why = HotKeyStatus::unavailable;
    const auto g = resolve(code, mods, why);
    if (!g) {
        return {why, 0};
    }
    for (const auto& e : entries_) {
        const bool sameKey = e.code == code && e.mods == mods;
        const bool sameGrab = e.grab && e.grab->keycode == g->keycode && e.grab->mods == g->mods;
        if (sameKey || sameGrab) {
            return {HotKeyStatus::duplicate, 0};
        }
    }
    if (const auto status = grab(*g); status != HotKeyStatus::registered) {
        return {status, 0};
    }
    const Ref ref = nextRef_++;
    entries_.push_back({ref, code, mods, id, g});
    return {HotKeyStatus::registered, ref};
}

void XHotKeyService::unregisterHotKey(Ref ref) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [ref](const Entry& e) { return e.ref == ref; });
    if (it == entries_.end()) {
        return;
    }
    const auto grabbed = it->grab;
    entries_.erase(it);
    if (grabbed) {
        ungrab(*grabbed);
    }
    conn_.flush();
}

void XHotKeyService::regrabAll() {
    // The server announces a new keyboard whenever input switches to another
    // device (a second keyboard, XTEST), mostly with the same mapping. A grab
    // that comes out the same is left alone, and a changed one is made before
    // the old one goes: no moment in between lets a press through to the
    // focused window.
    std::vector<Grab> released;
    for (auto& e : entries_) {
        HotKeyStatus why = HotKeyStatus::unavailable;
        const auto g = resolve(e.code, e.mods, why);
        if (g && e.grab && *g == *e.grab) {
            continue;
        }
        if (e.grab) {
            released.push_back(*e.grab);
            e.grab.reset();
        }
        // Two combinations the new mapping turns into the same keys cannot be
        // told apart: whichever holds them keeps them, the other stays silent.
        if (g && !held(g->keycode, g->mods) && grab(*g) == HotKeyStatus::registered) {
            e.grab = g;
        }
    }
    for (const Grab& old : released) {
        ungrab(old);
    }
    conn_.flush();
}

bool XHotKeyService::held(xcb_keycode_t keycode, std::uint16_t mods) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.grab && e.grab->keycode == keycode && (mods & ~e.grab->locks) == e.grab->mods;
    });
}

void XHotKeyService::onKeyPress(const xcb_generic_event_t& event) {
    if ((event.response_type & 0x80) != 0) {
        return;  // sent with SendEvent by some client, not typed
    }
    const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(event);
    const xcb_keycode_t keycode = key.detail;
    if (!grabActive_) {
        // This press activated a grab: from now until that key is released
        // every key event comes here, so `down_` can be kept exact.
        grabActive_ = true;
        activator_ = keycode;
        down_ = {};
    }
    if (down_[keycode]) {
        return;  // auto-repeat of a held key (detectable auto-repeat)
    }
    down_[keycode] = true;
    if (!keymap_.detectableAutoRepeat() && key.time != 0 && releasedAt_[keycode] == key.time) {
        return;  // auto-repeat as a release/press pair with one timestamp
    }
    std::optional<HotKeyId> id;
    for (const auto& e : entries_) {
        if (!e.grab || e.grab->keycode != keycode) {
            continue;
        }
        const std::uint16_t mods = key.state & ModifierMap::kModifierBits & ~e.grab->locks;
        if (mods == e.grab->mods) {
            id = e.id;
            break;
        }
    }
    if (!id) {
        return;
    }
    const auto handlers = handlers_;  // a handler may install or remove handlers
    for (const auto& [token, handler] : handlers) {
        if (handlers_.count(token) != 0) {
            handler(*id);
        }
    }
}

void XHotKeyService::onKeyRelease(const xcb_generic_event_t& event) {
    if ((event.response_type & 0x80) != 0) {
        return;
    }
    const auto& key = reinterpret_cast<const xcb_key_release_event_t&>(event);
    down_[key.detail] = false;
    releasedAt_[key.detail] = key.time;
    if (grabActive_ && key.detail == activator_) {
        // The grab ends with the release of the key that started it; releases
        // of other keys still held go to the focused window, not here.
        grabActive_ = false;
        down_ = {};
    }
}

}  // namespace kadorina
