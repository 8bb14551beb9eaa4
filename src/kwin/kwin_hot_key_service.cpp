/*
 * Gives a key to a shortcut slot by calling kglobalaccel over the bridge's bus connection. To
 * bind, it turns the code and modifiers into a Qt key, asks who holds that key, assigns it, then
 * reads the assignment back, since a successful call does not prove the key was given. Presses
 * take another path: the bridge calls the handler installed by the constructor.
 */
#include "kwin_hot_key_service.h"

#include <gio/gio.h>

#include <array>
#include <utility>

#include "private_bus.h"
#include "qt_key.h"

namespace kadorina {

namespace {

// Applies to each call; a bind makes up to four in a row, so the waits can add up to about 8
// seconds.
constexpr std::chrono::milliseconds kCallTimeout{2000};
using Variant = VariantPtr;

Variant call(GDBusConnection* c, const char* method, GVariant* args, const char* replyType) {
    return callOn(c, {"org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel"}, method,
                  args, replyType, kCallTimeout);
}

// kglobalaccel's id of an action: component, action, and their friendly
// names.
GVariant* actionId(const KWinBridge::Action& action) {
    const std::array<const gchar*, 4> parts = {KWinBridge::kComponent, action.name.c_str(), "KWin",
                                               action.text.c_str()};
    return g_variant_new_strv(parts.data(), static_cast<gssize>(parts.size()));
}

GVariant* keys(std::optional<std::uint32_t> key) {
    if (!key) {
        // An empty array has no element to take its type from, so the type is named; sending it
        // leaves the action without a key.
        return g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    }
    GVariant* one = g_variant_new_int32(static_cast<gint32>(*key));
    return g_variant_new_array(G_VARIANT_TYPE_INT32, &one, 1);
}

}  // namespace

KWinHotKeyService::KWinHotKeyService(KWinBridge& bridge, KeysymForCode keysym)
    : bridge_(bridge), keysym_(std::move(keysym)) {
    bridge_.setPressHandler([this](std::uint32_t slot) { pressed(slot); });
}

KWinHotKeyService::~KWinHotKeyService() {
    // The handler captures this object, so it goes first. Releasing must happen in this
    // destructor: once the base's runs, virtual calls no longer reach unbind.
    bridge_.setPressHandler(nullptr);
    releaseAll();
}

const KWinBridge::Action* KWinHotKeyService::action(std::uint32_t slot) const {
    for (const auto& a : bridge_.actions()) {
        if (a.slot == slot) {
            return &a;
        }
    }
    return nullptr;
}

bool KWinHotKeyService::setKeys(const KWinBridge::Action& action,
                                std::optional<std::uint32_t> key) {
    return static_cast<bool>(call(bridge_.connection(), "setForeignShortcut",
                                  g_variant_new("(@as@ai)", actionId(action), keys(key)), nullptr));
}

std::optional<std::uint32_t> KWinHotKeyService::activeKey(const KWinBridge::Action& action) {
    const Variant reply =
        call(bridge_.connection(), "shortcut", g_variant_new("(@as)", actionId(action)), "(ai)");
    if (!reply) {
        return std::nullopt;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(ai)", &iter);
    std::optional<std::uint32_t> first;
    gint32 k = 0;
    while (g_variant_iter_next(iter, "i", &k)) {
        // Zero stands for no key and is skipped: a reply of [0, 65] yields 65.
        if (!first && k != 0) {
            first = static_cast<std::uint32_t>(k);
        }
    }
    g_variant_iter_free(iter);
    return first;
}

bool KWinHotKeyService::heldByAnother(std::uint32_t qtKey, const KWinBridge::Action& action) {
    const Variant reply = call(bridge_.connection(), "getGlobalShortcutsByKey",
                               g_variant_new("(i)", static_cast<gint32>(qtKey)), "(a(ssssssaiai))");
    if (!reply) {
        // A failed query does not block the bind; the later read-back still decides.
        return false;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(ssssssaiai))", &iter);
    bool another = false;
    const gchar* name = nullptr;
    const gchar* component = nullptr;
    // The strings are borrowed from the reply, which must outlive the loop; null skips a field.
    while (g_variant_iter_next(iter, "(&s&s&s&s&s&s@ai@ai)", &name, nullptr, &component, nullptr,
                               nullptr, nullptr, nullptr, nullptr)) {
        // The action's own entry does not count, so giving it the key it already has succeeds.
        if (std::string_view(component) != KWinBridge::kComponent || action.name != name) {
            another = true;
        }
    }
    g_variant_iter_free(iter);
    return another;
}

HotKeyStatus KWinHotKeyService::bind(std::uint32_t slot, std::uint32_t code, std::uint32_t mods) {
    const KWinBridge::Action* a = action(slot);
    const auto keysym = keysym_ ? keysym_(code) : std::nullopt;
    const auto qtKey = keysym ? qtKeyFor(*keysym, mods) : std::nullopt;
    if (a == nullptr || !qtKey) {
        return HotKeyStatus::unavailable;
    }
    if (bridge_.connection() == nullptr || !bridge_.ready()) {
        return HotKeyStatus::disconnected;
    }
    if (heldByAnother(*qtKey, *a)) {
        return HotKeyStatus::taken;
    }
    if (!setKeys(*a, *qtKey)) {
        return HotKeyStatus::disconnected;
    }
    // A failed read-back gives nullopt, which also differs from the key and so reports taken. The
    // assignment is cleared first, so a failed bind leaves no key behind.
    if (activeKey(*a) != qtKey) {
        (void)setKeys(*a, std::nullopt);
        return HotKeyStatus::taken;
    }
    return HotKeyStatus::registered;
}

void KWinHotKeyService::unbind(std::uint32_t slot) {
    // An unknown slot is ignored.
    if (const KWinBridge::Action* a = action(slot)) {
        (void)setKeys(*a, std::nullopt);
    }
}

}  // namespace kadorina
