#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "keys/key_combo.h"
#include "keys/modifiers.h"
#include "keys/shortcuts.h"
#include "keys/system_keys.h"
#include "manual_dispatch.h"
#include "prefs/plist_preference_domain.h"
#include "prefs/plist_user_defaults.h"
#include "system/posix_task_runner.h"

namespace kadorina::testing {

// The executables under test: as built, unless the environment names others.
inline std::string executable(const char* variable, const char* built) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : built;
}

inline const KeyCombo kCtrlLeft{123, carbon::controlKey, "←"};

// The user's preference files in a test's home, read afresh on every call:
// what the running program wrote is seen at once.
struct Preferences {
    std::filesystem::path dir;
    ManualDispatch dispatch;
    std::shared_ptr<PlistUserDefaults> defaults;
    std::unique_ptr<Shortcuts> shortcuts;
    std::unique_ptr<SystemKeys> systemKeys;

    // The files of a program whose XDG_CONFIG_HOME is `configHome` (as
    // AppProcess sets it: `.config` in its home).
    explicit Preferences(const std::filesystem::path& home,
                         const std::filesystem::path& configHome = {})
        : dir((configHome.empty() ? home / ".config" : configHome) / "kadorina") {
        defaults = std::make_shared<PlistUserDefaults>(PlistUserDefaults::standard(dir));
        shortcuts = std::make_unique<Shortcuts>(defaults);
        systemKeys =
            std::make_unique<SystemKeys>(std::make_shared<PlistPreferenceDomain>(dir), *shortcuts,
                                         dispatch, std::make_shared<PosixTaskRunner>());
    }
    // The option on and ⌃← (the system's "move left a space", id 79) for the
    // left half, and the table's file in place (the program takes the table
    // into account only where its file exists): the program switches 79 off
    // while it runs.
    void clashWithTheSystem() {
        PlistPreferenceDomain(dir).setValue(SystemKeys::kTableKey, PlistValue(PlistDict{}),
                                            SystemKeys::kDefaultDomain);
        systemKeys->setWantStop(true);
        shortcuts->set(Side::left, kCtrlLeft);
    }
    bool stopped79() {
        return systemKeys->stopped() == std::vector<std::string>{"79"} &&
               !SystemKeys::isEnabled("79", systemKeys->table());
    }
    bool restored79() {
        return systemKeys->stopped().empty() && SystemKeys::isEnabled("79", systemKeys->table());
    }
    // The files the program writes: its own domain (with the record) and the
    // system table.
    std::vector<std::filesystem::path> files() const {
        return {dir / (std::string(kApplicationDomain) + ".plist"),
                dir / (std::string(SystemKeys::kDefaultDomain) + ".plist")};
    }
};

}  // namespace kadorina::testing
