#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "keys/key_combo.h"
#include "placement/side.h"
#include "ports/user_defaults.h"

namespace kadorina {

// The built-in shortcut of each target; no two are the same key.
KeyCombo def(Side side);

// The shortcut of each target, kept in the user defaults under "hotkeys"
// (decimal raw value → JSON bytes, empty data = explicitly none), and the
// pause switch under "paused". No two targets answer to the same key: giving
// one target a key takes it from whichever target had it. Nothing is cached:
// every call reads the store, so a replaced store takes effect at once.
// Storing notifies nobody. Main thread only.
class Shortcuts {
  public:
    explicit Shortcuts(std::shared_ptr<UserDefaults> defaults);

    // Every target in declaration order.
    static const std::array<Side, 9>& sides() { return kAllSides; }

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    void setDefaults(std::shared_ptr<UserDefaults> defaults) { defaults_ = std::move(defaults); }

    // The shortcut `side` answers to now, or none.
    std::optional<KeyCombo> combo(Side side) const;
    // Gives `side` that shortcut (none when absent), in one write.
    void set(Side side, const std::optional<KeyCombo>& combo);
    void reset(Side side) { set(side, def(side)); }
    void resetAll();

    bool paused() const;
    void setPaused(bool paused);

    static constexpr std::string_view kHotkeysKey = "hotkeys";
    static constexpr std::string_view kPausedKey = "paused";

  private:
    using Stored = std::map<std::string, PlistData>;

    Stored stored() const;
    static std::optional<KeyCombo> comboIn(const Stored& stored, Side side);

    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace kadorina
