#include "kwin_hot_key_service.h"

#include <gio/gio.h>

#include <array>
#include <utility>

#include "private_bus.h"
#include "qt_key.h"

namespace kadorina {

namespace {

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
    bridge_.setPressHandler(nullptr);
    while (!held_.empty()) {
        unregisterHotKey(held_.begin()->first);
    }
}

HotKeyService::HandlerToken KWinHotKeyService::installHandler(PressHandler handler) {
    const HandlerToken token = nextToken_++;
    handlers_.emplace(token, std::move(handler));
    return token;
}

HotKeyService::HandlerToken KWinHotKeyService::installLossHandler(LossHandler) {
    // kglobalaccel does not take a key back from its action.
    return nextToken_++;
}

void KWinHotKeyService::removeHandler(HandlerToken token) {
    handlers_.erase(token);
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
        return false;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(ssssssaiai))", &iter);
    bool another = false;
    const gchar* name = nullptr;
    const gchar* component = nullptr;
    while (g_variant_iter_next(iter, "(&s&s&s&s&s&s@ai@ai)", &name, nullptr, &component, nullptr,
                               nullptr, nullptr, nullptr, nullptr)) {
        if (std::string_view(component) != KWinBridge::kComponent || action.name != name) {
            another = true;
        }
    }
    g_variant_iter_free(iter);
    return another;
}

HotKeyService::Registration KWinHotKeyService::registerHotKey(std::uint32_t code,
                                                              std::uint32_t mods, HotKeyId id) {
    const KWinBridge::Action* a = action(id.id);
    const auto keysym = keysym_ ? keysym_(code) : std::nullopt;
    const auto qtKey = keysym ? qtKeyFor(*keysym, mods) : std::nullopt;
    if (a == nullptr || !qtKey) {
        return {HotKeyStatus::unavailable, 0};
    }
    for (const auto& [ref, held] : held_) {
        if (held.qtKey == *qtKey) {
            return {HotKeyStatus::duplicate, 0};
        }
        if (held.action == a) {
            // One key per slot: the action can hold only one of ours.
            return {HotKeyStatus::duplicate, 0};
        }
    }
    if (bridge_.connection() == nullptr || !bridge_.ready()) {
        return {HotKeyStatus::disconnected, 0};
    }
    if (heldByAnother(*qtKey, *a)) {
        return {HotKeyStatus::taken, 0};
    }
    if (!setKeys(*a, *qtKey)) {
        return {HotKeyStatus::disconnected, 0};
    }
    if (activeKey(*a) != qtKey) {
        (void)setKeys(*a, std::nullopt);
        return {HotKeyStatus::taken, 0};
    }
    const Ref ref = nextRef_++;
    held_.emplace(ref, Held{id, *qtKey, a});
    return {HotKeyStatus::registered, ref};
}

void KWinHotKeyService::unregisterHotKey(Ref ref) {
    const auto it = held_.find(ref);
    if (it == held_.end()) {
        return;
    }
    (void)setKeys(*it->second.action, std::nullopt);
    held_.erase(it);
}

void KWinHotKeyService::pressed(std::uint32_t slot) {
    for (const auto& [ref, held] : held_) {
        if (held.id.id == slot) {
            const HotKeyId id = held.id;
            // Handlers may install or remove handlers.
            const auto handlers = handlers_;
            for (const auto& [token, handler] : handlers) {
                if (handlers_.count(token) != 0) {
                    handler(id);
                }
            }
            return;
        }
    }
}

}  // namespace kadorina
