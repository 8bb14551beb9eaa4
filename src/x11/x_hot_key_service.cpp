#include "x_hot_key_service.h"

#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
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

// When holders are looked for again after a keyboard mapping change: mutter
// re-grabs when it has handled the same notification, which may be after us.
constexpr std::chrono::milliseconds kRecheckAfter[] = {std::chrono::milliseconds(500),
                                                       std::chrono::milliseconds(2000)};

}  // namespace

XHotKeyService::XHotKeyService(XConnection& conn, XKeymap& keymap) : conn_(conn), keymap_(keymap) {
    pressSub_ =
        conn_.subscribe(XCB_KEY_PRESS, [this](const xcb_generic_event_t& e) { onKeyPress(e); });
    releaseSub_ =
        conn_.subscribe(XCB_KEY_RELEASE, [this](const xcb_generic_event_t& e) { onKeyRelease(e); });
    keymapSub_ = keymap_.onChange([this] {
        regrabAll();
        std::weak_ptr<XHotKeyService*> weak = self_;
        for (const auto delay : kRecheckAfter) {
            conn_.dispatch().postAfter(delay, [weak] {
                if (const auto self = weak.lock()) {
                    (*self)->checkOtherHolders();
                }
            });
        }
    });
    // XI2 must be asked for by version before any of its requests.
    if (const auto* xi = conn_.extension(&xcb_input_id); xi != nullptr) {
        const auto version = conn_.reply(xcb_input_xi_query_version(conn_.raw(), 2, 0),
                                         xcb_input_xi_query_version_reply);
        xi2_ = version && version.reply->major_version >= 2;
        xi2Opcode_ = xi->major_opcode;
    }
    if (xi2_) {
        genericSub_ = conn_.subscribe(XCB_GE_GENERIC,
                                      [this](const xcb_generic_event_t& e) { onGenericEvent(e); });
    }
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

HotKeyService::HandlerToken XHotKeyService::installLossHandler(LossHandler handler) {
    if (!handler) {
        return 0;
    }
    const HandlerToken token = nextToken_++;
    lossHandlers_.emplace(token, std::move(handler));
    return token;
}

void XHotKeyService::removeHandler(HandlerToken token) {
    handlers_.erase(token);
    lossHandlers_.erase(token);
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

HotKeyStatus XHotKeyService::probeOtherHolders(const Grab& g) {
    const HotKeyStatus bare = probeBareModifiers(g);
    return bare != HotKeyStatus::registered ? bare : probeXi2(g);
}

HotKeyStatus XHotKeyService::probeXi2(const Grab& g) {
    if (!xi2_) {
        return HotKeyStatus::registered;
    }
    std::vector<std::uint32_t> modifiers;
    for (const std::uint16_t locks : subsets(g.locks)) {
        modifiers.push_back(g.mods | locks);
    }
    const std::uint32_t mask =
        XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
    // A grab for all master devices collides with another client's grab for
    // the core keyboard as well as with one for all master devices.
    const auto reply =
        conn_.reply(xcb_input_xi_passive_grab_device(
                        conn_.raw(), XCB_CURRENT_TIME, conn_.root(), XCB_CURSOR_NONE, g.keycode,
                        XCB_INPUT_DEVICE_ALL_MASTER, static_cast<std::uint16_t>(modifiers.size()),
                        1, XCB_INPUT_GRAB_TYPE_KEYCODE, XCB_INPUT_GRAB_MODE_22_ASYNC,
                        XCB_INPUT_GRAB_MODE_22_ASYNC, 0, &mask, modifiers.data()),
                    xcb_input_xi_passive_grab_device_reply);
    if (!reply) {
        return reply.error && reply.error->lostConnection() ? HotKeyStatus::disconnected
                                                            : HotKeyStatus::registered;
    }
    // The reply lists the modifier sets that could not be grabbed; the others
    // are ours now and go at once. Only this client's grabs are released.
    xcb_input_xi_passive_ungrab_device(conn_.raw(), conn_.root(), g.keycode,
                                       XCB_INPUT_DEVICE_ALL_MASTER,
                                       static_cast<std::uint16_t>(modifiers.size()),
                                       XCB_INPUT_GRAB_TYPE_KEYCODE, modifiers.data());
    conn_.flush();
    return reply.reply->num_modifiers == 0 ? HotKeyStatus::registered : HotKeyStatus::taken;
}

HotKeyStatus XHotKeyService::probeBareModifiers(const Grab& g) {
    const auto keys = keymap_.modifiers().keysOf(g.mods);
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(keys.size());
    for (const std::uint8_t key : keys) {
        cookies.push_back(xcb_grab_key_checked(conn_.raw(), 0, conn_.root(), XCB_MOD_MASK_ANY, key,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    HotKeyStatus status = HotKeyStatus::registered;
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        if (const auto error = conn_.check(cookies[i])) {
            if (error->lostConnection()) {
                return HotKeyStatus::disconnected;
            }
            if (error->code == XError::kBadAccess) {
                status = HotKeyStatus::taken;
            }
        } else {
            xcb_ungrab_key(conn_.raw(), keys[i], conn_.root(), XCB_MOD_MASK_ANY);
        }
    }
    conn_.flush();
    return status;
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
    if (const auto status = probeOtherHolders(*g); status != HotKeyStatus::registered) {
        return {status, 0};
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
    std::vector<Ref> lost;
    for (auto& e : entries_) {
        if (!e.grab) {
            continue;  // lost before, and reported then
        }
        HotKeyStatus why = HotKeyStatus::unavailable;
        const auto g = resolve(e.code, e.mods, why);
        if (g && *g == *e.grab) {
            continue;
        }
        released.push_back(*e.grab);
        e.grab.reset();
        // Two combinations the new mapping turns into the same keys cannot be
        // told apart: whichever holds them keeps them, the other is lost.
        if (g && !held(g->keycode, g->mods) && grab(*g) == HotKeyStatus::registered) {
            e.grab = g;
        } else {
            lost.push_back(e.ref);
        }
    }
    for (const Grab& old : released) {
        ungrab(old);
    }
    conn_.flush();
    reportLost(std::move(lost));
    checkOtherHolders();
}

void XHotKeyService::checkOtherHolders() {
    std::vector<Ref> lost;
    for (auto& e : entries_) {
        if (e.grab && probeOtherHolders(*e.grab) == HotKeyStatus::taken) {
            const Grab g = *e.grab;
            e.grab.reset();
            ungrab(g);
            lost.push_back(e.ref);
        }
    }
    conn_.flush();
    reportLost(std::move(lost));
}

void XHotKeyService::reportLost(std::vector<Ref> refs) {
    if (refs.empty()) {
        return;
    }
    std::weak_ptr<XHotKeyService*> weak = self_;
    conn_.dispatch().post([weak, refs = std::move(refs)] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        const auto handlers = (*self)->lossHandlers_;  // a handler may remove handlers
        for (const Ref ref : refs) {
            for (const auto& [token, handler] : handlers) {
                if ((*self)->lossHandlers_.count(token) != 0) {
                    handler(ref);
                }
            }
        }
    });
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
    press(key.detail, key.state, key.time, false);
}

void XHotKeyService::onKeyRelease(const xcb_generic_event_t& event) {
    if ((event.response_type & 0x80) != 0) {
        return;
    }
    const auto& key = reinterpret_cast<const xcb_key_release_event_t&>(event);
    release(key.detail, key.time);
}

void XHotKeyService::onGenericEvent(const xcb_generic_event_t& event) {
    const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
    if ((event.response_type & 0x80) != 0 || generic.extension != xi2Opcode_) {
        return;
    }
    if (generic.event_type != XCB_INPUT_KEY_PRESS && generic.event_type != XCB_INPUT_KEY_RELEASE) {
        return;
    }
    const auto& key = reinterpret_cast<const xcb_input_key_press_event_t&>(event);
    const auto keycode = static_cast<xcb_keycode_t>(key.detail);
    if (generic.event_type == XCB_INPUT_KEY_RELEASE) {
        release(keycode, key.time);
        return;
    }
    const auto state = static_cast<std::uint16_t>(key.mods.effective);
    press(keycode, state, key.time, (key.flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT) != 0);
}

void XHotKeyService::press(xcb_keycode_t keycode, std::uint16_t state, xcb_timestamp_t time,
                           bool repeat) {
    if (!grabActive_) {
        // This press activated a grab: from now until that key is released
        // every key event comes here, so `down_` can be kept exact.
        grabActive_ = true;
        activator_ = keycode;
        down_ = {};
    }
    if (repeat || down_[keycode]) {
        return;  // auto-repeat of a held key (detectable auto-repeat)
    }
    down_[keycode] = true;
    if (!keymap_.detectableAutoRepeat() && time != 0 && releasedAt_[keycode] == time) {
        return;  // auto-repeat as a release/press pair with one timestamp
    }
    std::optional<HotKeyId> id;
    for (const auto& e : entries_) {
        if (!e.grab || e.grab->keycode != keycode) {
            continue;
        }
        const std::uint16_t mods = state & ModifierMap::kModifierBits & ~e.grab->locks;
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

void XHotKeyService::release(xcb_keycode_t keycode, xcb_timestamp_t time) {
    down_[keycode] = false;
    releasedAt_[keycode] = time;
    if (grabActive_ && keycode == activator_) {
        // The grab ends with the release of the key that started it; releases
        // of other keys still held go to the focused window, not here.
        grabActive_ = false;
        down_ = {};
    }
}

}  // namespace kadorina
