/*
 * Reads the core keyboard's keymap and modifier map from the X server and answers keysym and key
 * code lookups from that copy. The factory sets up XKB, selects its events and does a first read,
 * so a caller gets either an object with a mapping or null. After that, mapping notifications from
 * the core protocol and from XKB meet in one delayed refresh, which swaps in the new state and
 * then tells the listeners. A failed refresh leaves the previous state in place and notifies
 * nobody.
 */
#include "x_keymap.h"

#include <xkbcommon/xkbcommon-x11.h>

#include "key_table.h"
#include "xcb_xkb.h"

namespace kadorina {

namespace {

// The keymap parts whose change matters to a keysym or modifier lookup.
constexpr std::uint16_t kMapParts =
    XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
    XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
    XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;

// The fields every XKB event starts with (XKB protocol, "Events").
struct XkbEventHeader {
    // Event bytes are reinterpreted as this struct, so order and widths must match the wire: the
    // fields lie at offsets 0, 1, 2, 4 and 8.
    std::uint8_t responseType;
    std::uint8_t xkbType;
    std::uint16_t sequence;
    xcb_timestamp_t time;
    std::uint8_t deviceId;
};

}  // namespace

std::unique_ptr<XKeymap> XKeymap::create(XConnection& conn, Options options) {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint8_t firstEvent = 0;
    std::uint8_t firstError = 0;
    const int ok = xkb_x11_setup_xkb_extension(
        conn.raw(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
        XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &major, &minor, &firstEvent, &firstError);
    // The setup call waits for replies on the shared connection, and xcb queues events it reads
    // meanwhile; hence this call after each such xkbcommon exchange.
    conn.keepQueued();
    if (!ok) {
        return nullptr;
    }
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(conn.raw());
    conn.keepQueued();
    if (device < 0) {
        return nullptr;
    }
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    if (context == nullptr) {
        return nullptr;
    }
    // The object owns the context from here on, so the early returns below release it through the
    // destructor.
    std::unique_ptr<XKeymap> keymap(new XKeymap(conn, options, context, device));

    const std::uint16_t events =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    // Selected before the first read, so the server also announces a change that comes right after
    // it.
    if (conn.check(xcb_xkb_select_events_checked(conn.raw(), XCB_XKB_ID_USE_CORE_KBD, events, 0,
                                                 events, kMapParts, kMapParts, nullptr))) {
        return nullptr;
    }
    if (options.detectableAutoRepeat) {
        const auto flags = conn.reply(
            xcb_xkb_per_client_flags(conn.raw(), XCB_XKB_ID_USE_CORE_KBD,
                                     XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                     XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
            xcb_xkb_per_client_flags_reply);
        // Supported and switched on must both hold; without a reply this stays false, and the hot
        // key service then recognises repeats by their timestamps.
        keymap->detectableAutoRepeat_ =
            flags && (flags.reply->supported & flags.reply->value &
                      XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT) != 0;
    }
    if (!keymap->refresh()) {
        return nullptr;
    }

    XKeymap* self = keymap.get();
    keymap->mappingNotify_ = conn.subscribe(
        XCB_MAPPING_NOTIFY, [self](const xcb_generic_event_t&) { self->scheduleRefresh(); });
    // All XKB events share this one event code; the handler tells them apart by the second byte.
    keymap->xkbNotify_ = conn.subscribe(
        firstEvent, [self](const xcb_generic_event_t& event) { self->onXkbEvent(event); });
    return keymap;
}

XKeymap::XKeymap(XConnection& conn, Options options, xkb_context* context, std::int32_t device)
    : conn_(conn), options_(options), context_(context), device_(device) {}

XKeymap::~XKeymap() {
    // Refreshes still queued hold this weakly and find it gone.
    self_.reset();
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
}

void XKeymap::onXkbEvent(const xcb_generic_event_t& event) {
    const auto& header = reinterpret_cast<const XkbEventHeader&>(event);
    if (header.xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || header.xkbType == XCB_XKB_MAP_NOTIFY) {
        scheduleRefresh();
    }
}

void XKeymap::scheduleRefresh() {
    if (refreshScheduled_) {
        return;
    }
    // The first notification starts the delay and later ones join it without extending it: with 30
    // ms, notifications at 0, 10 and 25 ms give one read at 30.
    refreshScheduled_ = true;
    conn_.dispatch().postAfter(options_.settle, [weak = std::weak_ptr<XKeymap*>(self_)] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        (*self)->refreshScheduled_ = false;
        if ((*self)->refresh()) {
            (*self)->changed_.notify();
        }
    });
}

bool XKeymap::refresh() {
    // A new keyboard may come with a new device id.
    if (const std::int32_t device = xkb_x11_get_core_keyboard_device_id(conn_.raw()); device >= 0) {
        device_ = device;
    }
    xkb_keymap* keymap =
        xkb_x11_keymap_new_from_device(context_, conn_.raw(), device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    conn_.keepQueued();
    auto modifiers = ModifierMap::read(conn_);
    // Keymap and modifier map are replaced together or not at all, so lookups never mix two
    // mappings.
    if (keymap == nullptr || !modifiers) {
        xkb_keymap_unref(keymap);
        return false;
    }
    xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    modifiers_ = *modifiers;
    ++revision_;
    return true;
}

std::optional<std::uint32_t> XKeymap::macCodeForKeysym(std::uint32_t keysym) const {
    if (keymap_ == nullptr) {
        return std::nullopt;
    }
    const xkb_keysym_t lower = xkb_keysym_to_lower(keysym);
    // Levels form the outer loop, so an unshifted match on any key beats a shifted one on a lower
    // key code. "A" (0x41) is also sought as "a" (0x61) and so is found at level 0.
    for (xkb_level_index_t level = 0; level < 2; ++level) {
        for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap_);
             key <= xkb_keymap_max_keycode(keymap_); ++key) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(keymap_, key, 0, level, &syms);
            for (int i = 0; i < n; ++i) {
                if (syms[i] == keysym || syms[i] == lower) {
                    // A matching key without a macOS code is passed over and the search goes on.
                    if (const auto mac = KeyTable::macCode(key)) {
                        return *mac;
                    }
                }
            }
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> XKeymap::keysymForMacCode(std::uint32_t code) const {
    const auto key = KeyTable::xKeycode(code);
    if (keymap_ == nullptr || !key) {
        return std::nullopt;
    }
    const xkb_keysym_t* syms = nullptr;
    const int n = xkb_keymap_key_get_syms_by_level(keymap_, *key, 0, 0, &syms);
    return n > 0 ? std::optional<std::uint32_t>(syms[0]) : std::nullopt;
}

}  // namespace kadorina
