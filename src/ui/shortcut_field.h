#pragma once

#include <QPushButton>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "keys/hot_keys.h"
#include "keys/key_combo.h"
#include "keys/shortcuts.h"
#include "placement/side.h"
#include "ports/keyboard.h"

class QKeyEvent;

namespace kadorina {

class Alerts;

// The push button through which the user gives one snap target a new
// shortcut. Idle, it shows the target's shortcut; clicked, it records the
// next key press and hands the result to `onChange`. It stores nothing.
//
// While it records, every global hot key is released (so that a combination
// some target answers to reaches the recorder instead of snapping a window)
// and an application-wide event filter takes every key press before any
// widget, shortcut or menu sees it, recognised or not. While some recorder of
// a window records and that window is active, the window also holds the
// keyboard (an X keyboard grab), so that a key the window manager or another
// program has grabbed reaches the recorder instead of acting; the grab goes
// when the last recording of the window ends or the window loses activation,
// and comes back when it is active again.
//
// Keys while recording: Delete or Forward Delete with no modifier ends with
// "no shortcut"; Escape with no modifier ends with nothing reported; anything
// `KeyCombo::from` accepts ends with that combination; anything else beeps
// and recording goes on. Recording always ends (hot keys registered again)
// before `onChange` runs.
//
// The collaborators must outlive the button. Main thread only.
class ShortcutField final : public QPushButton {
  public:
    using ChangeHandler = std::function<void(const std::optional<KeyCombo>&)>;

    static constexpr std::string_view kIdleToolTip =
        "押してからキーを押す（delete＝なし・esc＝やめる）";
    static constexpr std::string_view kRecordingTitle = "キーを押す";
    static constexpr std::string_view kNoneTitle = "なし";
    static constexpr int kWidth = 120;

    ShortcutField(Side side, const Shortcuts& shortcuts, HotKeys& hotKeys, Keyboard& keyboard,
                  Alerts& alerts, QWidget* parent = nullptr);
    ~ShortcutField() override;

    Side side() const { return side_; }
    bool recording() const { return recording_; }

    // Called once for every recording that ends with a result: a combination,
    // or absent for "no shortcut". A handler that refers back to the button's
    // owner must hold it weakly.
    const ChangeHandler& onChange() const { return onChange_; }
    void setOnChange(ChangeHandler handler) { onChange_ = std::move(handler); }

    // Title, text colour and tooltip from the recording state and the store.
    void refresh();
    // The click: stops a recording, starts one otherwise.
    void toggle();
    // Begins recording; nothing when already recording.
    void start();
    // Ends recording without reporting; safe in any state.
    void stop();
    // What a key press means while recording. `code` is a macOS virtual key
    // code, `flags` NSEventModifierFlags, `chars` the text the key types
    // with no modifier.
    void handle(std::uint16_t code, std::uint64_t flags, std::optional<std::string_view> chars);

    QSize sizeHint() const override;

    // The application-wide key filter, installed only while recording.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void press(const QKeyEvent& event);
    void setMonitoring(bool on);
    // Grabs or releases the keyboard for this button's window, from whether
    // any of its recorders records and whether it is active.
    void updateKeyboardGrab();

    Side side_;
    const Shortcuts& shortcuts_;
    HotKeys& hotKeys_;
    Keyboard& keyboard_;
    Alerts& alerts_;
    ChangeHandler onChange_;
    bool recording_ = false;
    bool monitoring_ = false;
    bool grabCounted_ = false;  // counted in the window's recordings
    static constexpr const char* kRecordingsProperty = "kadorinaRecordings";
};

}  // namespace kadorina
