#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app_delegate.h"
#include "fake_accessibility.h"
#include "fake_app_alerts.h"
#include "fake_hot_key_service.h"
#include "fake_login_item.h"
#include "fake_preference_domain.h"
#include "fake_screens.h"
#include "fake_settings_panel.h"
#include "fake_task_runner.h"
#include "fake_user_defaults.h"
#include "fake_workspace.h"
#include "keys/hot_keys.h"
#include "keys/shortcuts.h"
#include "keys/system_keys.h"
#include "manual_dispatch.h"
#include "placement/snapper.h"
#include "platform_texts.h"

namespace kadorina::testing {

// A whole application around one AppDelegate, every port faked: one other
// application (kOtherPid) in front with one standard window on a single
// 1440 x 900 screen, the permission held, a tray, the default shortcuts,
// nothing launched yet. The delegate's clock starts at 0 and moves with
// `advance`, together with the main queue.
struct AppWorld {
    static constexpr std::int32_t kOwnPid = 1000;
    static constexpr std::int32_t kOtherPid = 42;
    static constexpr std::uint64_t kWindow = 0x400001;
    static constexpr Rect kWindowStart{100, 200, 800, 600};

    ManualDispatch dispatch;
    std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
    Shortcuts shortcuts{defaults};
    FakeHotKeyService hotKeyService;
    HotKeys hotKeys{hotKeyService, dispatch, shortcuts};
    std::shared_ptr<FakePreferenceDomain> preferences = std::make_shared<FakePreferenceDomain>();
    std::shared_ptr<FakeTaskRunner> runner = std::make_shared<FakeTaskRunner>();
    SystemKeys systemKeys{preferences, shortcuts, dispatch, runner, "/bin/activate"};
    std::shared_ptr<FakeAccessibility> ax = std::make_shared<FakeAccessibility>();
    std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>(
        std::vector<Screen>{{{0, 0, 1440, 900}, {0, 70, 1440, 801}}}, Point{700, 450});
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>(kOwnPid);
    Snapper snapper{ax, screens, workspace};
    FakeLoginItem loginItem;
    FakeAppAlerts alerts;

    // The settings windows made, and how each was driven.
    std::vector<std::shared_ptr<FakeSettingsPanel::Record>> settingsMade;
    bool trayAvailable = true;
    QColor tint = Qt::black;
    QStringList said;
    int quits = 0;
    std::chrono::milliseconds clock{0};
    // Where the platform opens a program to give the permission (GNOME's
    // Extensions): counted when set.
    bool trustOpensAProgram = false;
    int trustProgramsOpened = 0;
    // Where the program can put a part of its own in place (GNOME's
    // extension), set: the folder it goes in, whether putting it there
    // works, and how often that was tried. Once in place, it is no longer
    // installable. GNOME's texts then.
    std::filesystem::path partFolder;
    bool partInstallWorks = true;
    bool partInPlace = false;
    int partInstalls = 0;

    std::unique_ptr<AppDelegate> delegate;

    AppWorld() {
        workspace->frontmost = kOtherPid;
        ax->addFrontWindow(kOtherPid, kWindow, kWindowStart);
        delegate = makeDelegate();
    }
    ~AppWorld() {
        delegate.reset();
        dispatch.joinBackground();
    }

    std::unique_ptr<AppDelegate> makeDelegate() {
        AppDelegate::Desktop desktop;
        desktop.trayAvailable = [this] { return trayAvailable; };
        desktop.panelTint = [this] { return tint; };
        desktop.say = [this](const QString& line) { said << line; };
        desktop.now = [this] { return AppDelegate::Clock::time_point(clock); };
        desktop.quit = [this] { ++quits; };
        desktop.helpPage = "/usr/share/kadorina/window-manager.html";
        if (trustOpensAProgram) {
            desktop.openTrust = [this] { ++trustProgramsOpened; };
        }
        if (!partFolder.empty()) {
            desktop.texts = &kGnomeTexts;
            desktop.installablePart = [this]() -> std::optional<std::filesystem::path> {
                return partInPlace ? std::nullopt : std::optional(partFolder);
            };
            desktop.installPart = [this] {
                ++partInstalls;
                partInPlace = partInstallWorks;
                return partInstallWorks;
            };
        }
        return std::make_unique<AppDelegate>(
            AppDelegate::Services{
                shortcuts, hotKeys, systemKeys, snapper, *workspace, loginItem, alerts, dispatch,
                [this] {
                    settingsMade.push_back(std::make_shared<FakeSettingsPanel::Record>());
                    return std::make_unique<FakeSettingsPanel>(settingsMade.back());
                }},
            std::move(desktop));
    }

    void launch() {
        delegate->applicationDidFinishLaunching();
        dispatch.drain();
    }
    // Moves the delegate's clock and the main queue forward together.
    void advance(std::chrono::milliseconds by) {
        clock += by;
        dispatch.advance(by);
    }
    // A press of the default shortcut of `side`, as the system delivers it.
    void press(Side side) {
        const KeyCombo c = def(side);
        hotKeyService.press(c.code, c.mods);
        dispatch.drain();
    }
    Rect windowFrame() { return ax->window(kWindow).frame(); }
    // The primary screen's visible frame in window coordinates.
    static constexpr Rect kVisible{0, 29, 1440, 801};
};

}  // namespace kadorina::testing
