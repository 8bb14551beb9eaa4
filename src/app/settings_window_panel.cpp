/*
 * Passes each SettingsPanel call on to the SettingsWindow it owns; only the key equivalents change
 * form on the way, from a KeyCombo to the sequence menuKeySequence makes of it.
 */
#include "settings_window_panel.h"

#include <utility>

#include "menu_key.h"
#include "settings_window.h"

namespace kadorina {

SettingsWindowPanel::SettingsWindowPanel(Shortcuts& shortcuts, HotKeys& hotKeys,
                                         SystemKeys& systemKeys, Keyboard& keyboard, Alerts& alerts)
    : window_(std::make_unique<SettingsWindow>(shortcuts, hotKeys, systemKeys, keyboard, alerts)) {}

// Defined here because the header only forward-declares SettingsWindow, and unique_ptr needs the
// complete type to delete it.
SettingsWindowPanel::~SettingsWindowPanel() = default;

void SettingsWindowPanel::show() {
    window_->show();
}

void SettingsWindowPanel::refresh() {
    window_->refresh();
}

void SettingsWindowPanel::setOnKeysChanged(std::function<void()> handler) {
    window_->setOnKeysChanged(std::move(handler));
}

void SettingsWindowPanel::setConfirm(Confirm confirm) {
    window_->setConfirm(std::move(confirm));
}

void SettingsWindowPanel::setOnClose(std::function<void()> handler) {
    window_->setOnClose(std::move(handler));
}

void SettingsWindowPanel::setKeyEquivalents(std::vector<KeyEquivalent> keys) {
    std::vector<SettingsWindow::KeyEquivalent> shortcuts;
    // The vector is this call's own, so each handler can be moved out of it; the order is kept.
    for (auto& [combo, run] : keys) {
        shortcuts.emplace_back(menuKeySequence(combo.menuKey()), std::move(run));
    }
    window_->setKeyEquivalents(std::move(shortcuts));
}

}  // namespace kadorina
