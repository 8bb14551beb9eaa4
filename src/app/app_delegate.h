#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "placement/side.h"
#include "platform_texts.h"
#include "ports/workspace.h"
#include "settings_panel.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kadorina {

class AppAlerts;
class Dispatch;
class HotKeys;
class LoginItem;
class Shortcuts;
class Snapper;
class SystemKeys;

// The running application's hub: the tray icon and its menu, the icon kept in
// step with the permission and pause state, hot key presses turned into
// snaps, the first synchronisation of the system shortcuts, the permission,
// login item and earlier-version duties, the settings window, and the
// system shortcuts given back when the program ends.
//
// Desktops differ from the one the behaviour was made for: without a system
// tray the program says so once on standard error and opens its settings
// window at launch instead (the icon appears when a tray starts later), and
// the menu also opens on a left click, since trays differ on which button
// they leave to the icon. Its key equivalents (⌘, and ⌘Q, Super on a PC
// keyboard) work while the menu is open and in the settings window, and its
// items show every key as the settings window does ("⌥⌘←"). Closing the
// settings window while no tray is there asks whether to quit.
//
// Owns the tray icon, the menu and its items, and the settings window
// (created on first use and kept). Timers, posted work and completions hold
// it weakly. The collaborators must outlive it; `dispatch` must also outlive
// the work posted to it. Main thread only.
class AppDelegate final : public QObject {
  public:
    using Clock = std::chrono::steady_clock;

    struct Services {
        Shortcuts& shortcuts;
        HotKeys& hotKeys;
        SystemKeys& systemKeys;
        Snapper& snapper;
        Workspace& workspace;
        LoginItem& loginItem;
        AppAlerts& alerts;
        Dispatch& dispatch;
        SettingsFactory makeSettings;
    };

    // What the desktop offers, and what leaves the program; replaceable in
    // tests. Every member has a default.
    struct Desktop {
        // Whether a system tray is there to show the icon.
        std::function<bool()> trayAvailable;
        // The colour the tray image is drawn in: one that reads on the panel.
        // Asked on every tick, so a panel that changes colour is followed; it
        // should cost a few round trips at most.
        std::function<QColor()> panelTint;
        // One line for the user on standard error.
        std::function<void(const QString&)> say;
        std::function<Clock::time_point()> now;
        // Ends the event loop ("カドリナを終了").
        std::function<void()> quit;
        // The help page installed with the program, which explains what
        // moving windows needs; empty when none is installed.
        std::filesystem::path helpPage;
        // The texts of the platform the program runs on: what the trust item
        // and its explanation say depends on how windows are moved. Null:
        // the table of the platform the program was built for.
        const PlatformTexts* texts = nullptr;
        // Opens where the user gives the permission, where that is a program
        // rather than a link (GNOME's Extensions); empty: the texts' link,
        // else the help page.
        std::function<void()> openTrust;
        // Where windows are moved through a part of the program's own that
        // the user puts in place (GNOME's Shell extension): the folder it
        // would go in, while the program has a copy and the desktop none it
        // loads; and putting it there and switching it on (false when that
        // failed). Offered once, at the first launch that can, and from the
        // trust item, before `openTrust`. Empty: nothing of the kind.
        std::function<std::optional<std::filesystem::path>()> installablePart = {};
        std::function<bool()> installPart = {};
    };

    // Remembers in the user defaults that the part was offered at a launch.
    static constexpr std::string_view kPartOfferedKey = "extensionOffered";

    // How the login item's menu entry is marked.
    enum class Mark { off, on, mixed };

    static constexpr std::chrono::milliseconds kIconInterval{2000};
    static constexpr std::chrono::milliseconds kMenuSnapDelay{150};
    static constexpr std::chrono::milliseconds kTrustGrace{5000};
    static constexpr std::chrono::milliseconds kReapplyDelay{1500};
    // With the option on, failed shortcuts are reported at launch only once
    // the launch's sync has completed and this long after, past the last
    // retry (HotKeys::kRetryAfter).
    static constexpr std::chrono::milliseconds kFailedReportDelay{3000};
    // The executable name of the program's earlier version.
    static constexpr std::string_view kOldAppIdentifier = "porume";

    explicit AppDelegate(Services services);
    AppDelegate(Services services, Desktop desktop);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch sequence, once.
    void applicationDidFinishLaunching();
    // Gives back every system shortcut the program switched off; the first
    // call only. Blocks for a few seconds at most.
    void applicationWillTerminate();

    // Menu actions.
    void menuWillOpen();
    // `tag` is the raw value of a Side; anything else is ignored.
    void snapFromMenu(int tag);
    void togglePause();
    void openSettings();
    void openTrustSettings();
    void toggleLogin();

    // The question the settings window asks before it turns a clashing
    // system shortcut off: true for "止める".
    bool confirm(const QString& title, const QString& text);
    // The settings window is being closed: without a tray, asks whether to
    // quit or to run on unseen (a later launch opens the window again).
    void settingsClosing();

    // Inspection.
    QSystemTrayIcon* item() const { return item_.get(); }
    QMenu* menu() const { return menu_.get(); }
    QAction* sideItem(Side side) const { return sideItems_[side.rawValue() - 1]; }
    QAction* pauseItem() const { return pauseItem_; }
    QAction* busyItem() const { return busyItem_; }
    QAction* settingsItem() const { return settingsItem_; }
    QAction* trustItem() const { return trustItem_; }
    QAction* loginItem() const { return loginItem_; }
    QAction* quitItem() const { return quitItem_; }
    Mark loginMark() const { return loginMark_; }
    SettingsPanel* settings() const { return settings_.get(); }
    bool explained() const { return explained_; }
    std::optional<bool> shownTrusted() const { return shownTrusted_; }
    std::optional<bool> shownPaused() const { return shownPaused_; }
    // The colour the icon was last drawn in.
    QColor shownTint() const { return shownTint_; }

  private:
    void makeMenu();
    void installHotKeyHandler();
    void scheduleTick();
    void tick();
    void updateIcon(bool force);
    void explainTrust();
    // Asks whether to put the part in place (in `folder`), and does.
    void offerPart(const std::filesystem::path& folder);
    void checkOldApp();
    void reportFailedShortcuts();
    void noTray();
    // The launch's sync has completed: a failed-shortcut report waiting for
    // it is shown after the retries, if something still failed.
    void firstSyncDone();
    QString failedTitles() const;
    void refreshSettings();

    Services s_;
    Desktop desktop_;

    std::unique_ptr<QSystemTrayIcon> item_;
    std::unique_ptr<SettingsPanel> settings_;
    std::unique_ptr<QMenu> menu_;
    std::array<QAction*, 9> sideItems_{};
    QAction* pauseItem_ = nullptr;
    QAction* busyItem_ = nullptr;
    QAction* settingsItem_ = nullptr;
    QAction* trustItem_ = nullptr;
    QAction* loginItem_ = nullptr;
    QAction* quitItem_ = nullptr;
    Mark loginMark_ = Mark::off;
    Clock::time_point launchedAt_;
    std::optional<bool> shownTrusted_;
    bool explained_ = false;
    std::optional<bool> shownPaused_;
    QColor shownTint_;
    bool trayShown_ = false;
    bool saidNoTray_ = false;
    bool firstSyncDone_ = false;        // the launch's sync has completed
    bool failedReportPending_ = false;  // the launch's report waits for it
    bool launched_ = false;
    bool terminated_ = false;
};

}  // namespace kadorina
