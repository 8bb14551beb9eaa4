#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "alerts.h"
#include "fake_alerts.h"
#include "fake_desktop_store.h"
#include "fake_hot_key_service.h"
#include "fake_keyboard.h"
#include "fake_preference_domain.h"
#include "fake_task_runner.h"
#include "fake_user_defaults.h"
#include "keys/hot_keys.h"
#include "keys/modifiers.h"
#include "keys/shortcuts.h"
#include "keys/system_keys.h"
#include "manual_dispatch.h"

namespace kadorina::testing {

// Everything the settings window and its recorders work with, all fakes:
// a fresh shortcut store, registered hot keys, an empty macOS shortcut table,
// a window manager's configuration that holds no keys until a test adds some
// (read, never written), and no activation run unless a test turns it on.
struct UiWorld {
    std::shared_ptr<FakeUserDefaults> store = std::make_shared<FakeUserDefaults>();
    Shortcuts shortcuts{store};
    FakeHotKeyService service;
    ManualDispatch dispatch;
    HotKeys hotKeys{service, dispatch, shortcuts};
    std::shared_ptr<FakePreferenceDomain> prefs = std::make_shared<FakePreferenceDomain>();
    std::shared_ptr<FakeTaskRunner> runner = std::make_shared<FakeTaskRunner>();
    std::shared_ptr<FakeDesktopStore> configFile = [] {
        auto store = std::make_shared<FakeDesktopStore>(
            "openbox", std::map<std::string, KeyCombo>{
                           {"C-A-Left", {123, carbon::controlKey | carbon::optionKey, "←"}}});
        store->setReadOnly(true);
        return store;
    }();
    SystemKeys systemKeys{prefs,       shortcuts, dispatch, runner, "/tool/activateSettings",
                          {configFile}};
    FakeKeyboard keyboard;
    FakeAlerts alerts;

    UiWorld() {
        systemKeys.setApplyNow(false);
        hotKeys.apply();
    }
    ~UiWorld() { dispatch.joinBackground(); }

    // Combinations registered with the hot key service right now.
    std::size_t registered() const { return service.active().size(); }
    // Seeds the record of macOS shortcuts we switched off.
    void seedStopped(const std::vector<std::string>& ids) {
        PlistArray list(ids.begin(), ids.end());
        store->seed(std::string(SystemKeys::kStoppedKey), PlistValue(std::move(list)));
    }
};

// NSEventModifierFlags of common presses.
inline constexpr std::uint64_t kShift = event_flags::shift;
inline constexpr std::uint64_t kControl = event_flags::control;
inline constexpr std::uint64_t kOption = event_flags::option;
inline constexpr std::uint64_t kCommand = event_flags::command;
// What macOS adds to every arrow key press.
inline constexpr std::uint64_t kArrow = event_flags::function | event_flags::numericPad;

}  // namespace kadorina::testing
