#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "keys/key_combo.h"

namespace kadorina {

// The settings window as the application delegate drives it: the one place
// where the delegate meets the window, so that it can be tested without one.
//
// Contract: main thread only. `show` refreshes the window, brings the program
// and the window to the front and centres it on its screen, on every call;
// `refresh` brings its content in line with the stored state. The callbacks
// are called on the main thread; the window holds them, never the delegate.
// A key press that a recorder takes reaches no key equivalent.
class SettingsPanel {
  public:
    // A yes-or-no question (title, message); true means yes.
    using Confirm = std::function<bool(const QString& title, const QString& message)>;

    virtual ~SettingsPanel() = default;

    virtual void show() = 0;
    virtual void refresh() = 0;
    // Called after every change of shortcuts, pause or the system-shortcut
    // option made in the window.
    virtual void setOnKeysChanged(std::function<void()> handler) = 0;
    // Asked before a newly recorded key makes the program turn a clashing
    // system shortcut off.
    virtual void setConfirm(Confirm confirm) = 0;
    // Runs when the user closes the window (its close button, Escape or
    // Ctrl+W), after any recording was cancelled and before the window is
    // hidden; not when the program closes it as it ends. It may end the
    // program.
    virtual void setOnClose(std::function<void()> handler) = 0;
    // Keys the window answers as the status menu does while it is in front,
    // each with what it runs; replaces those set before.
    using KeyEquivalent = std::pair<KeyCombo, std::function<void()>>;
    virtual void setKeyEquivalents(std::vector<KeyEquivalent> keys) = 0;
};

// Makes the settings window; called at most once per delegate.
using SettingsFactory = std::function<std::unique_ptr<SettingsPanel>()>;

}  // namespace kadorina
