#pragma once

#include <QImage>
#include <QKeySequence>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "keys/hot_keys.h"
#include "keys/key_combo.h"
#include "keys/shortcuts.h"
#include "keys/system_keys.h"
#include "placement/side.h"
#include "ports/keyboard.h"

class QAbstractButton;
class QBoxLayout;
class QShortcut;
class QWidget;

namespace kadorina {

class Alerts;
class ShortcutField;
class ToggleSwitch;

namespace settings_view {
class NoteView;
class SymbolView;
}  // namespace settings_view

// The settings window ("設定"): one row per snap target with its icon, name,
// shortcut recorder, warning and reset button; the pause switch; the switch
// that lets the program turn off macOS shortcuts on the same keys, with a
// note on what it has turned off or what overlaps; and "すべて既定に戻す".
//
// Every edit is stored at once (nothing is saved on closing); after it the
// system shortcuts are brought in line, the hot keys registered again and the
// window redrawn — once at once and once more when the system shortcuts'
// sync has finished. The window keeps no copy of any state: `refresh` reads
// it all afresh.
//
// The window is titled and closable only: no minimise or maximise button, and
// a fixed size (the layout's), which is how a window asks an X11 window
// manager not to offer resizing or maximising (ICCCM WM_NORMAL_HINTS with
// equal minimum and maximum; Qt writes the Motif hints from the flags). It
// carries the program's icon. Escape and Ctrl+W close it, as its close button
// does.
//
// The controller owns the window and everything in it; the window is created
// hidden, and closing it only hides it. The recorders' callbacks and the
// syncs' completions hold the controller weakly. The collaborators must
// outlive the controller, and `hotKeys` also every sync completion still
// queued. Main thread only.
class SettingsWindow final : public QObject {
  public:
    // Asks a yes-or-no question (title, message); true means yes.
    using Confirm = std::function<bool(const QString& title, const QString& message)>;
    // A key the window answers besides its own, and what it runs.
    using KeyEquivalent = std::pair<QKeySequence, std::function<void()>>;

    SettingsWindow(Shortcuts& shortcuts, HotKeys& hotKeys, SystemKeys& systemKeys,
                   Keyboard& keyboard, Alerts& alerts);
    ~SettingsWindow() override;
    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    QWidget* window() const { return window_.get(); }

    // Refreshes, brings the program and the window to the front and centres
    // the window on its screen, again on every call.
    void show();
    // Brings every view in line with the stored state.
    void refresh();

    // Called after every change of shortcuts, pause or the system-shortcut
    // option. Absent at first.
    const std::function<void()>& onKeysChanged() const { return onKeysChanged_; }
    void setOnKeysChanged(std::function<void()> handler) { onKeysChanged_ = std::move(handler); }
    // Asked before a newly recorded key that clashes with an enabled macOS
    // shortcut makes the program turn that shortcut off. Answers yes until
    // replaced.
    const Confirm& confirm() const { return confirm_; }
    void setConfirm(Confirm confirm) { confirm_ = std::move(confirm); }
    // Runs when the user closes the window (its close button, Escape,
    // Ctrl+W), after every recording was cancelled and before the window is
    // hidden; not when the program closes it on its way out. Absent at first.
    const std::function<void()>& onClose() const { return onClose_; }
    void setOnClose(std::function<void()> handler) { onClose_ = std::move(handler); }
    // Keys answered while the window is in front (the status menu's, say),
    // replacing those set before. While a recorder records, every key goes
    // to it instead.
    void setKeyEquivalents(std::vector<KeyEquivalent> keys);

    // The controls' actions.
    // A reset button's: `tag` is the raw value of its target; any other
    // number does nothing.
    void resetOne(int tag);
    void resetAllKeys();
    void pauseChanged();
    void sysKeysChanged();
    // The window is closing: every recording is cancelled.
    void windowWillClose();

    // The window's content as it would look on screen in the light
    // appearance, whatever the application's palette; the window need not
    // have been shown. Pixels are `devicePixelRatio` times the window's size.
    QImage snapshot(qreal devicePixelRatio = 1);

    // The views, for inspection.
    ShortcutField* field(Side side) const { return fields_.at(side); }
    QWidget* warning(Side side) const;
    QAbstractButton* resetButton(Side side) const { return resets_.at(side); }
    QAbstractButton* resetAllButton() const { return resetAll_; }
    ToggleSwitch* pauseSwitch() const { return pause_; }
    ToggleSwitch* sysKeysSwitch() const { return sysKeys_; }
    // A line about the platform put before the note, for what the user
    // should know whatever the shortcuts are; empty for none.
    void setPlatformNote(QString line);
    // The note's full text (the view shortens it to three lines).
    QString note() const;
    QWidget* noteView() const;

    static constexpr std::string_view kTitle = "設定";
    static constexpr std::string_view kTakenToolTip =
        "ほかのアプリが使っているキー＝別のキーにしてください";

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void makeContent(Keyboard& keyboard, Alerts& alerts);
    QWidget* makeHeader();
    QWidget* makeGrid(Keyboard& keyboard, Alerts& alerts);
    QWidget* makeSwitchRow(std::string_view symbol, std::string_view title,
                           std::string_view toolTip, ToggleSwitch* toggle);
    void changed(Side side, const std::optional<KeyCombo>& combo);
    void afterChange();
    void stopAll();
    // The completion of a sync started here.
    std::function<void()> syncDone(bool enableSysKeys);
    void notifyKeysChanged();
    QString noteText(const std::vector<SystemKeys::Clash>& clashes) const;
    void applyColours();
    void fitNote();

    Shortcuts& shortcuts_;
    HotKeys& hotKeys_;
    SystemKeys& systemKeys_;

    std::map<Side, ShortcutField*> fields_;
    std::map<Side, settings_view::SymbolView*> warns_;
    std::map<Side, QAbstractButton*> resets_;
    std::function<void()> onKeysChanged_;
    Confirm confirm_ = [](const QString&, const QString&) { return true; };
    std::function<void()> onClose_;
    bool closingByKey_ = false;
    std::vector<QShortcut*> keyEquivalents_;

    std::unique_ptr<QWidget> window_;
    QBoxLayout* root_ = nullptr;
    ToggleSwitch* pause_ = nullptr;
    ToggleSwitch* sysKeys_ = nullptr;
    settings_view::NoteView* sysNote_ = nullptr;
    QString platformNote_;
    QAbstractButton* resetAll_ = nullptr;
    settings_view::SymbolView* headerIcon_ = nullptr;
    QWidget* headerLabel_ = nullptr;
};

}  // namespace kadorina
