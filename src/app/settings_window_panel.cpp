#include "settings_window_panel.h"

#include <utility>

#include "settings_window.h"

namespace kadorina {

SettingsWindowPanel::SettingsWindowPanel(Shortcuts& shortcuts, HotKeys& hotKeys,
                                         SystemKeys& systemKeys, Keyboard& keyboard, Alerts& alerts)
    : window_(std::make_unique<SettingsWindow>(shortcuts, hotKeys, systemKeys, keyboard, alerts)) {}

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

}  // namespace kadorina
