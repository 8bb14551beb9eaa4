#include "app_delegate.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSystemTrayIcon>
#include <QUrl>
#include <cstdio>
#include <utility>
#include <vector>

#include "app_alerts.h"
#include "app_icon.h"
#include "keys/hot_keys.h"
#include "keys/modifiers.h"
#include "keys/shortcuts.h"
#include "keys/system_keys.h"
#include "menu_key.h"
#include "placement/snapper.h"
#include "platform_texts.h"
#include "ports/dispatch.h"
#include "ports/login_item.h"
#include "qt_text.h"

namespace kadorina {

namespace {

constexpr std::string_view kPauseTitle = "一時停止";
constexpr std::string_view kSettingsTitle = "設定…";
constexpr std::string_view kLoginTitle = "ログイン時に開く";
constexpr std::string_view kQuitTitle = "カドリナを終了";
constexpr std::string_view kTrustOn = "許可：オン";
constexpr std::string_view kBusyPrefix = "ほかのアプリと重なって使えない：";
constexpr std::string_view kTitleSeparator = "・";
constexpr std::string_view kToolTip = "カドリナ";
constexpr std::string_view kToolTipPaused = "カドリナ（一時停止中）";

constexpr std::string_view kFailedMessage = "ほかのアプリが同じショートカットを使っています";
constexpr std::string_view kFailedPrefix = "使えないもの：";
constexpr std::string_view kFailedSuffix =
    "\n設定でキーを変えるか、そのアプリを終了してから、カドリナを開き直してください。";

constexpr std::string_view kLater = "あとで";

constexpr std::string_view kLoginFailedMessage = "ログイン時に開く設定を変えられませんでした";

constexpr std::string_view kOldAppMessage = "前の名前の「ぽるめ」が動いています";
constexpr std::string_view kOldAppQuit = "ぽるめを終了";

constexpr std::string_view kConfirmStop = "止める";
constexpr std::string_view kConfirmKeep = "そのまま";

// The menu's own key equivalents: ⌘, and ⌘Q (⌘ is Super on a PC keyboard).
const KeyCombo kSettingsKey{43, carbon::cmdKey, ","};
const KeyCombo kQuitKey{12, carbon::cmdKey, "Q"};

constexpr std::string_view kNoTray =
    "no icon is shown: this desktop has no system tray (no program owns _NET_SYSTEM_TRAY_S0). "
    "The shortcuts work; the settings window is open instead, and the icon appears as soon "
    "as a tray is started.";

// The menu's mark for "requires approval": the style's own partly checked box.
QIcon mixedMark() {
    const int side = QApplication::style()->pixelMetric(QStyle::PM_IndicatorWidth);
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QStyleOptionButton option;
    option.rect = pixmap.rect();
    option.state = QStyle::State_Enabled | QStyle::State_NoChange;
    QApplication::style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter);
    painter.end();
    return QIcon(pixmap);
}

AppDelegate::Desktop withDefaults(AppDelegate::Desktop d) {
    if (!d.trayAvailable) {
        d.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    }
    if (!d.panelTint) {
        d.panelTint = [] { return QApplication::palette().color(QPalette::WindowText); };
    }
    if (!d.say) {
        d.say = [](const QString& line) {
            std::fprintf(stderr, "kadorina: %s\n", line.toLocal8Bit().constData());
        };
    }
    if (!d.now) {
        d.now = [] { return AppDelegate::Clock::now(); };
    }
    if (!d.quit) {
        d.quit = [] { QCoreApplication::quit(); };
    }
    if (d.texts == nullptr) {
        d.texts = &platformTexts();
    }
    return d;
}

}  // namespace

AppDelegate::AppDelegate(Services services) : AppDelegate(std::move(services), Desktop{}) {}

AppDelegate::AppDelegate(Services services, Desktop desktop)
    : s_(std::move(services)), desktop_(withDefaults(std::move(desktop))) {
    launchedAt_ = desktop_.now();
}

AppDelegate::~AppDelegate() {
    // The icon goes first: it refers to the menu.
    item_.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
    if (launched_) {
        return;
    }
    launched_ = true;

    // 1. The tray icon. A left click opens the menu as a right click does:
    // the menu is the program's only door.
    item_ = std::make_unique<QSystemTrayIcon>();
    QObject::connect(item_.get(), &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger && menu_) {
                             menu_->popup(QCursor::pos());
                         }
                     });
    // 2.
    updateIcon(false);
    // 3. Follows the permission and the pause state while the program runs.
    scheduleTick();
    // 4. The last other application, for snaps chosen while this one is in
    // front. Never removed: the workspace goes away with the delegate's owner.
    QPointer<AppDelegate> self(this);
    const std::int32_t ownPid = s_.workspace.processIdentifier();
    // The application in front now counts as well: a window of ours may
    // come to the front before any other application is activated (the
    // settings window on a desktop without a tray).
    if (const auto front = s_.workspace.frontmostApplicationPid(); front && *front != ownPid) {
        s_.snapper.setLastOtherPID(front);
    }
    s_.workspace.addActivationObserver([self, ownPid](std::int32_t pid) {
        if (self && pid != ownPid) {
            self->s_.snapper.setLastOtherPID(pid);
        }
    });
    // 5.
    makeMenu();
    item_->setContextMenu(menu_.get());
    // Shown whether or not a tray is there: Qt embeds the icon as soon as one
    // appears.
    item_->show();
    trayShown_ = desktop_.trayAvailable();
    // 6.
    installHotKeyHandler();
    // 7. The completion may run before sync returns.
    HotKeys& hotKeys = s_.hotKeys;
    s_.systemKeys.sync(false, [&hotKeys, self] {
        hotKeys.apply();
        if (self) {
            self->updateIcon(true);
            self->firstSyncDone();
        }
    });
    // 8.
    s_.hotKeys.apply();
    // 9.
    updateIcon(true);
    // 10.
    checkOldApp();
    // 11. With the option on, a desktop's own key that clashes is switched
    // off by the first sync and let go of a moment later; it is reported
    // only if it is still not ours once that sync and the retries are over.
    if (s_.snapper.trusted()) {
        if (!s_.hotKeys.failed().empty() && !s_.systemKeys.wantStop()) {
            reportFailedShortcuts();
        } else if (!s_.hotKeys.failed().empty()) {
            failedReportPending_ = true;
            if (firstSyncDone_) {
                firstSyncDone();
            }
        }
    } else {
        s_.snapper.askForTrust();
        if (!s_.snapper.trusted() && desktop_.installablePart &&
            !s_.shortcuts.defaults()->boolForKey(kPartOfferedKey)) {
            if (const auto folder = desktop_.installablePart()) {
                (void)s_.shortcuts.defaults()->setBool(true, kPartOfferedKey);
                s_.dispatch.post([self, where = *folder] {
                    if (self) {
                        self->offerPart(where);
                    }
                });
            }
        }
    }
    // Without a tray the settings window stands in for the menu.
    if (!trayShown_) {
        noTray();
    }
}

void AppDelegate::firstSyncDone() {
    firstSyncDone_ = true;
    if (!failedReportPending_) {
        return;
    }
    failedReportPending_ = false;
    QPointer<AppDelegate> self(this);
    s_.dispatch.postAfter(kFailedReportDelay, [self] {
        if (self && !self->s_.hotKeys.failed().empty()) {
            self->reportFailedShortcuts();
        }
    });
}

void AppDelegate::noTray() {
    if (!saidNoTray_) {
        saidNoTray_ = true;
        desktop_.say(toQString(kNoTray));
    }
    openSettings();
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) {
        return;
    }
    terminated_ = true;
    // Our grabs go first: a window manager that re-grabs a key the moment
    // its binding comes back fails while we still hold it, and does not try
    // again (metacity, marco, xfwm4, kglobalaccel), which would leave the
    // desktop's own key dead.
    s_.hotKeys.suspend();
    s_.systemKeys.releaseAll();
}

void AppDelegate::makeMenu() {
    menu_ = std::make_unique<QMenu>();
    QMenu& m = *menu_;
    QPointer<AppDelegate> self(this);
    const bool trusted = s_.snapper.trusted();
    for (const Side side : Shortcuts::sides()) {
        QAction* a = m.addAction(toQString(side.title()));
        a->setData(static_cast<int>(side.rawValue()));
        a->setEnabled(trusted);
        QObject::connect(a, &QAction::triggered, this,
                         [this, a] { snapFromMenu(a->data().toInt()); });
        sideItems_[side.rawValue() - 1] = a;
    }
    m.addSeparator();
    pauseItem_ = m.addAction(toQString(kPauseTitle));
    pauseItem_->setCheckable(true);
    QObject::connect(pauseItem_, &QAction::triggered, this, [this] { togglePause(); });
    busyItem_ = m.addAction(QString());
    busyItem_->setEnabled(false);
    busyItem_->setVisible(false);
    settingsItem_ = m.addAction(menuItemText(kSettingsTitle, kSettingsKey));
    QObject::connect(settingsItem_, &QAction::triggered, this, [this] { openSettings(); });
    m.addSeparator();
    trustItem_ = m.addAction(QString());
    QObject::connect(trustItem_, &QAction::triggered, this, [this] { openTrustSettings(); });
    loginItem_ = m.addAction(toQString(kLoginTitle));
    loginItem_->setCheckable(true);
    QObject::connect(loginItem_, &QAction::triggered, this, [this] { toggleLogin(); });
    m.addSeparator();
    quitItem_ = m.addAction(menuItemText(kQuitTitle, kQuitKey));
    QObject::connect(quitItem_, &QAction::triggered, this, [this] { desktop_.quit(); });
    // Qt answers the shortcut of an action in a menu only through a menu bar
    // that holds the menu; a tray menu has none. So the open menu answers
    // the keys itself, as a click would: closed first, then the item.
    for (const auto& [key, item] :
         {std::pair{kSettingsKey, settingsItem_}, std::pair{kQuitKey, quitItem_}}) {
        auto* shortcut = new QShortcut(menuKeySequence(key.menuKey()), &m);
        QObject::connect(shortcut, &QShortcut::activated, this, [this, item = item] {
            menu_->hide();
            item->trigger();
        });
    }

    QObject::connect(&m, &QMenu::aboutToShow, this, [this] { menuWillOpen(); });
    // Filled in now as well, for trays that show the menu without asking
    // first (a StatusNotifierItem host may export it ahead of time).
    menuWillOpen();
}

void AppDelegate::installHotKeyHandler() {
    QPointer<AppDelegate> self(this);
    s_.hotKeys.setOnPress([self](Side side) {
        if (!self) {
            return;
        }
        if (self->s_.snapper.snap(side)) {
            return;
        }
        if (self->s_.snapper.trusted()) {
            self->s_.alerts.beep();
        } else {
            self->explainTrust();
        }
    });
    // A shortcut another program took back while this one ran: the open
    // settings window marks its row now; the menu reads it when it opens.
    s_.hotKeys.setOnFailedChange([self] {
        if (self) {
            self->refreshSettings();
        }
    });
}

void AppDelegate::scheduleTick() {
    QPointer<AppDelegate> self(this);
    s_.dispatch.postAfter(kIconInterval, [self] {
        if (self) {
            self->tick();
            self->scheduleTick();
        }
    });
}

void AppDelegate::tick() {
    const bool tray = desktop_.trayAvailable();
    if (tray != trayShown_) {
        trayShown_ = tray;
        if (tray && item_) {
            // A tray that appeared (or was replaced) may need the icon in
            // another colour, and gets it embedded afresh.
            item_->hide();
            item_->show();
            updateIcon(true);
            return;
        }
    }
    updateIcon(false);
}

void AppDelegate::menuWillOpen() {
    if (!menu_) {
        return;
    }
    const bool trusted = s_.snapper.trusted();
    trustItem_->setText(toQString(trusted ? kTrustOn : desktop_.texts->trustOff));
    trustItem_->setEnabled(!trusted);

    switch (s_.loginItem.status()) {
        case LoginItem::Status::enabled:
            loginMark_ = Mark::on;
            break;
        case LoginItem::Status::requiresApproval:
            loginMark_ = Mark::mixed;
            break;
        default:
            loginMark_ = Mark::off;
    }
    loginItem_->setChecked(loginMark_ == Mark::on);
    loginItem_->setIcon(loginMark_ == Mark::mixed ? mixedMark() : QIcon());

    const bool paused = s_.shortcuts.paused();
    for (QAction* a : sideItems_) {
        a->setEnabled(trusted);
        const auto side = Side::fromRaw(static_cast<std::uint32_t>(a->data().toInt()));
        const auto combo = (paused || !side) ? std::nullopt : s_.shortcuts.combo(*side);
        a->setText(menuItemText(side ? side->title() : std::string_view(), combo));
    }

    pauseItem_->setChecked(paused);

    const QString busy = failedTitles();
    busyItem_->setText(toQString(kBusyPrefix) + busy);
    busyItem_->setVisible(!busy.isEmpty());
}

QString AppDelegate::failedTitles() const {
    QString out;
    const auto& failed = s_.hotKeys.failed();
    for (const Side side : Shortcuts::sides()) {
        if (failed.count(side) == 0) {
            continue;
        }
        if (!out.isEmpty()) {
            out += toQString(kTitleSeparator);
        }
        out += toQString(side.title());
    }
    return out;
}

void AppDelegate::reportFailedShortcuts() {
    s_.alerts.runModal({toQString(kFailedMessage),
                        toQString(kFailedPrefix) + failedTitles() + toQString(kFailedSuffix),
                        {}});
}

void AppDelegate::snapFromMenu(int tag) {
    if (tag < 0) {
        return;
    }
    const auto side = Side::fromRaw(static_cast<std::uint32_t>(tag));
    if (!side) {
        return;
    }
    // The menu has to close and the previous application to get its window
    // back in front before the snap looks for it.
    QPointer<AppDelegate> self(this);
    s_.dispatch.postAfter(kMenuSnapDelay, [self, side = *side] {
        if (self && !self->s_.snapper.snap(side)) {
            self->s_.alerts.beep();
        }
    });
}

void AppDelegate::togglePause() {
    s_.shortcuts.setPaused(!s_.shortcuts.paused());
    QPointer<AppDelegate> self(this);
    HotKeys& hotKeys = s_.hotKeys;
    s_.systemKeys.sync(false, [&hotKeys, self] {
        hotKeys.apply();
        if (self) {
            self->refreshSettings();
        }
    });
    s_.hotKeys.apply();
    updateIcon(true);
    refreshSettings();
}

void AppDelegate::refreshSettings() {
    if (settings_) {
        settings_->refresh();
    }
}

void AppDelegate::updateIcon(bool force) {
    const bool trusted = s_.snapper.trusted();
    const bool paused = s_.shortcuts.paused();
    if (!item_) {
        return;
    }
    // Asked on every tick: the panel behind the icon changes colour when
    // another tray takes over or the icon is embedded elsewhere.
    QColor tint = desktop_.panelTint();
    if (!force && shownTrusted_ == trusted && shownPaused_ == paused && shownTint_ == tint) {
        return;
    }
    shownTrusted_ = trusted;
    shownPaused_ = paused;
    shownTint_ = tint;
    if (paused) {
        tint.setAlphaF(tint.alphaF() * 0.35F);  // dimmed, as a disabled control is
    }
    item_->setToolTip(toQString(paused ? kToolTipPaused : kToolTip));
    item_->setIcon(AppIcon::menuImage(trusted).icon(tint));
}

void AppDelegate::explainTrust() {
    if (explained_ || desktop_.now() - launchedAt_ <= kTrustGrace) {
        s_.alerts.beep();
        return;
    }
    explained_ = true;
    const PlatformTexts& t = *desktop_.texts;
    const int answer = s_.alerts.runModal({toQString(t.trustMessage),
                                           toQString(t.trustInformative),
                                           {toQString(t.trustOpen), toQString(kLater)}});
    if (answer == AppAlerts::kFirstButton) {
        openTrustSettings();
    }
}

void AppDelegate::offerPart(const std::filesystem::path& folder) {
    const PlatformTexts& t = *desktop_.texts;
    QString where = QString::fromStdString(folder.string());
    const QString home = QDir::homePath();
    if (home != "/" && where.startsWith(home + "/")) {
        where = "~" + where.mid(home.size());
    }
    const int answer = s_.alerts.runModal({toQString(t.installMessage),
                                           toQString(t.installInformative).arg(where),
                                           {toQString(t.installButton), toQString(kLater)}});
    if (answer != AppAlerts::kFirstButton) {
        return;
    }
    if (desktop_.installPart && desktop_.installPart()) {
        s_.alerts.runModal({toQString(t.installedMessage), toQString(t.installedInformative), {}});
    } else {
        s_.alerts.runModal({toQString(t.installFailedMessage),
                            toQString(t.installFailedInformative).arg(where),
                            {}});
    }
}

void AppDelegate::openTrustSettings() {
    // Where the permission is this program's own part inside the
    // compositor, asking again puts it in place if it can be.
    if (!s_.snapper.trusted()) {
        s_.snapper.askForTrust();
        if (s_.snapper.trusted()) {
            return;
        }
    }
    if (desktop_.installablePart) {
        if (const auto folder = desktop_.installablePart()) {
            offerPart(*folder);
            return;
        }
    }
    if (desktop_.openTrust) {
        desktop_.openTrust();
        return;
    }
    const std::string_view pane = desktop_.texts->trustLink;
    const QString link =
        !pane.empty() ? toQString(pane)
        : desktop_.helpPage.empty()
            ? QString()
            : QUrl::fromLocalFile(QString::fromStdString(desktop_.helpPage.string())).toString();
    if (!link.isEmpty() && QUrl(link, QUrl::StrictMode).isValid()) {
        (void)s_.workspace.openURL(link.toStdString());
    }
}

void AppDelegate::toggleLogin() {
    LoginItem& login = s_.loginItem;
    bool ok = true;
    switch (login.status()) {
        case LoginItem::Status::requiresApproval:
            login.openLoginItemsSettings();
            return;
        case LoginItem::Status::enabled:
            ok = login.unregisterItem();
            break;
        default:
            ok = login.registerItem();
            if (ok && login.status() == LoginItem::Status::requiresApproval) {
                login.openLoginItemsSettings();
            }
    }
    if (!ok) {
        s_.alerts.runModal({toQString(kLoginFailedMessage),
                            toQString(platformTexts().loginFailedInformative),
                            {}});
    }
}

void AppDelegate::checkOldApp() {
    // Handles, not process ids: the alert may stay up for minutes, and a
    // listed process that quits meanwhile may leave its id to another.
    auto running = s_.workspace.runningApplications(kOldAppIdentifier);
    // Installed under the earlier name, this program would find itself.
    const std::int32_t ownPid = s_.workspace.processIdentifier();
    std::erase_if(running,
                  [ownPid](const auto& app) { return !app || app->processIdentifier() == ownPid; });
    if (running.empty()) {
        return;
    }
    const int answer = s_.alerts.runModal({toQString(kOldAppMessage),
                                           toQString(platformTexts().oldAppInformative),
                                           {toQString(kOldAppQuit), toQString(kLater)}});
    if (answer != AppAlerts::kFirstButton) {
        return;
    }
    for (const auto& app : running) {
        (void)app->terminate();
    }
    HotKeys& hotKeys = s_.hotKeys;
    s_.dispatch.postAfter(kReapplyDelay, [&hotKeys] { hotKeys.apply(); });
}

void AppDelegate::openSettings() {
    if (!settings_) {
        if (!s_.makeSettings) {
            return;
        }
        settings_ = s_.makeSettings();
        if (!settings_) {
            return;
        }
        QPointer<AppDelegate> self(this);
        settings_->setOnKeysChanged([self] {
            if (self) {
                self->updateIcon(true);
            }
        });
        settings_->setConfirm([self](const QString& title, const QString& message) {
            return self && self->confirm(title, message);
        });
        settings_->setOnClose([self] {
            if (self) {
                self->settingsClosing();
            }
        });
        // The menu's key equivalents work while the window is in front too.
        settings_->setKeyEquivalents({{kSettingsKey,
                                       [self] {
                                           if (self) {
                                               self->settingsItem_->trigger();
                                           }
                                       }},
                                      {kQuitKey, [self] {
                                           if (self) {
                                               self->quitItem_->trigger();
                                           }
                                       }}});
    }
    settings_->show();
}

void AppDelegate::settingsClosing() {
    // Without a tray the window is the only way in: closed, it would leave a
    // program running that nothing shows. The user decides.
    if (desktop_.trayAvailable()) {
        return;
    }
    const PlatformTexts& t = platformTexts();
    const int answer =
        s_.alerts.runModal({toQString(t.noTrayCloseMessage),
                            toQString(t.noTrayCloseInformative),
                            {toQString(t.noTrayCloseQuit), toQString(t.noTrayCloseKeep)}});
    if (answer == AppAlerts::kFirstButton) {
        desktop_.quit();
    }
}

bool AppDelegate::confirm(const QString& title, const QString& message) {
    return s_.alerts.runModal(
               {title, message, {toQString(kConfirmStop), toQString(kConfirmKeep)}}) ==
           AppAlerts::kFirstButton;
}

}  // namespace kadorina
