#pragma once

#include <memory>

#include "settings_panel.h"

namespace kadorina {

class Alerts;
class HotKeys;
class Keyboard;
class SettingsWindow;
class Shortcuts;
class SystemKeys;

// The settings window of the user interface layer, as a SettingsPanel. The
// collaborators must outlive it.
class SettingsWindowPanel final : public SettingsPanel {
  public:
    SettingsWindowPanel(Shortcuts& shortcuts, HotKeys& hotKeys, SystemKeys& systemKeys,
                        Keyboard& keyboard, Alerts& alerts);
    ~SettingsWindowPanel() override;

    SettingsWindow& window() const { return *window_; }

    void show() override;
    void refresh() override;
    void setOnKeysChanged(std::function<void()> handler) override;
    void setConfirm(Confirm confirm) override;
    void setOnClose(std::function<void()> handler) override;
    void setKeyEquivalents(std::vector<KeyEquivalent> keys) override;

  private:
    std::unique_ptr<SettingsWindow> window_;
};

}  // namespace kadorina
