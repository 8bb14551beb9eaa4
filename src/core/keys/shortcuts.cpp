/*
 * Reads and writes each target's shortcut in one user-defaults dictionary, keyed by the side's raw
 * value as decimal text. A missing entry means the built-in default unless another entry uses it,
 * empty data means no shortcut, and other data is decoded as JSON. This class caches nothing, so
 * each query asks the defaults again, and `set` writes the whole dictionary back after taking the
 * combination away from any other target.
 */
#include "keys/shortcuts.h"

#include <utility>

#include "keys/modifiers.h"

namespace kadorina {

namespace {

constexpr std::uint32_t kOptionCommand = carbon::optionKey | carbon::cmdKey;
constexpr std::uint32_t kControlOption = carbon::controlKey | carbon::optionKey;

std::string keyOf(Side side) {
    return std::to_string(side.rawValue());
}

std::optional<KeyCombo> decode(const PlistData& data) {
    if (data.empty()) {
        return std::nullopt;
    }
    return KeyCombo::fromJson(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace

KeyCombo def(Side side) {
    switch (side) {
        case Side::left:
            return {123, kOptionCommand, "←"};
        case Side::top:
            return {126, kOptionCommand, "↑"};
        case Side::right:
            return {124, kOptionCommand, "→"};
        case Side::maximize:
            return {36, kControlOption, "↩"};
        case Side::center:
            return {8, kControlOption, "C"};
        case Side::topLeft:
            return {32, kControlOption, "U"};
        case Side::topRight:
            return {34, kControlOption, "I"};
        case Side::bottomLeft:
            return {38, kControlOption, "J"};
        case Side::bottomRight:
            return {40, kControlOption, "K"};
    }
    return {};
}

Shortcuts::Shortcuts(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}

Shortcuts::Stored Shortcuts::stored() const {
    Stored out;
    const auto dict = defaults_->dictionaryForKey(kHotkeysKey);
    if (!dict) {
        return out;
    }
    for (const auto& [key, value] : *dict) {
        const auto* data = value.asData();
        if (data == nullptr) {
            return {};  // one entry of the wrong kind invalidates the whole dictionary
        }
        out.emplace(key, *data);
    }
    return out;
}

// Works on a snapshot passed in, so `set` can ask about several targets against the same state. If
// left is stored as code 8 with control and option and center has no entry, center's default is
// that same combination, so center reads as absent.
std::optional<KeyCombo> Shortcuts::comboIn(const Stored& stored, Side side) {
    const auto k = keyOf(side);
    if (const auto it = stored.find(k); it != stored.end()) {
        return decode(it->second);  // a stored entry never falls back to the default
    }
    const auto fallback = def(side);
    for (const auto& [key, data] : stored) {
        if (key == k) {
            continue;
        }
        if (const auto other = decode(data); other && other->same(fallback)) {
            return std::nullopt;  // the default has been taken by another target
        }
    }
    return fallback;
}

std::optional<KeyCombo> Shortcuts::combo(Side side) const {
    return comboIn(stored(), side);
}

void Shortcuts::set(Side side, const std::optional<KeyCombo>& combo) {
    const Stored before = stored();
    Stored working = before;
    if (combo) {
        for (const Side other : sides()) {
            if (other == side) {
                continue;
            }
            // Compared through `comboIn`, so a target that only has its default also counts.
            // Giving left the default of center writes an empty entry for center, which keeps it
            // without a shortcut even after left changes again.
            if (const auto current = comboIn(before, other); current && current->same(*combo)) {
                working[keyOf(other)] = {};
            }
        }
    }
    // Stays empty when `combo` is absent or cannot be encoded, which stores the target as switched
    // off instead of bringing its default back.
    PlistData encoded;
    if (combo) {
        if (const auto json = combo->toJson()) {
            encoded.assign(json->begin(), json->end());
        }
    }
    working[keyOf(side)] = std::move(encoded);

    PlistDict dict;
    for (auto& [key, data] : working) {
        dict.emplace(key, PlistValue(std::move(data)));
    }
    defaults_->setObject(PlistValue(std::move(dict)), kHotkeysKey);
}

// With the dictionary gone, every side reads as its default again; the paused flag has its own key
// and is kept.
void Shortcuts::resetAll() {
    defaults_->removeObject(kHotkeysKey);
}

bool Shortcuts::paused() const {
    return defaults_->boolForKey(kPausedKey);
}

void Shortcuts::setPaused(bool paused) {
    defaults_->setBool(paused, kPausedKey);
}

}  // namespace kadorina
