#include "shortcut_field.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPalette>
#include <QRawFont>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWindow>
#include <algorithm>

#include "accent.h"
#include "alerts.h"
#include "keys/modifiers.h"
#include "qt_text.h"

namespace kadorina {

namespace {

// shift, control, option, command: the modifiers that turn Delete and Escape
// into ordinary keys. Caps Lock, Fn, keypad and help bits do not count.
constexpr std::uint64_t kModifierMask =
    event_flags::shift | event_flags::control | event_flags::option | event_flags::command;

constexpr std::uint16_t kDelete = 51;
constexpr std::uint16_t kForwardDelete = 117;
constexpr std::uint16_t kEscape = 53;

// kVK_RightCommand (54) ... kVK_Function (63): keys that only change the
// modifier state. macOS reports them as flag changes, never as key presses,
// so the recorder never judges them; an X server sends them as key presses.
bool isModifierCode(std::uint16_t code) {
    return code >= 54 && code <= 63;
}

bool isModifierKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_Mode_switch:
            return true;
        default:
            return false;
    }
}

// The monospaced system font, 13 px, medium. A combination mixes the
// modifier symbols with letters and arrows: when the desktop's monospaced
// face lacks any of the symbols, a face that has them all is taken instead,
// since glyphs borrowed one by one from another face sit at other sizes and
// baselines. A Japanese face supplies "なし" and "キーを押す", so that the
// kana and kanji never take Chinese shapes from some other fallback.
QFont recorderFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    const QRawFont raw = QRawFont::fromFont(font);
    bool complete = raw.isValid();
    for (const char32_t symbol : {U'⌃', U'⌥', U'⇧', U'⌘', U'←', U'↑', U'→', U'↓', U'↩'}) {
        complete = complete && raw.supportsCharacter(static_cast<uint>(symbol));
    }
    QStringList families;
    if (!complete) {
        families << QStringLiteral("DejaVu Sans Mono");
    }
    families << font.family() << QStringLiteral("Noto Sans Mono CJK JP")
             << QStringLiteral("Noto Sans CJK JP");
    font.setFamilies(families);
    return font;
}

}  // namespace

ShortcutField::ShortcutField(Side side, const Shortcuts& shortcuts, HotKeys& hotKeys,
                             Keyboard& keyboard, Alerts& alerts, QWidget* parent)
    : QPushButton(parent),
      side_(side),
      shortcuts_(shortcuts),
      hotKeys_(hotKeys),
      keyboard_(keyboard),
      alerts_(alerts) {
    setFont(recorderFont());
    setFixedWidth(kWidth);
    setAutoDefault(false);
    connect(this, &QPushButton::clicked, this, [this] { toggle(); });
    refresh();
}

ShortcutField::~ShortcutField() {
    // A recorder that goes away mid-recording must not leave the hot keys
    // released; stop() registers them again.
    stop();
}

void ShortcutField::refresh() {
    if (recording_) {
        setText(toQString(kRecordingTitle));
        QPalette tinted = palette();
        tinted.setColor(QPalette::ButtonText, accent());
        setPalette(tinted);
        return;
    }
    setPalette(QPalette());  // nothing of its own: the parent's colours
    const auto combo = shortcuts_.combo(side_);
    // A key that types "&" (the 1 key of a French layout) must show as
    // itself, not mark a mnemonic.
    setText(combo ? toQString(combo->display()).replace(QLatin1Char('&'), QStringLiteral("&&"))
                  : toQString(kNoneTitle));
    setToolTip(toQString(kIdleToolTip));
}

QSize ShortcutField::sizeHint() const {
    // As tall as the tallest of its titles, so that starting to record does
    // not move the rows: the Japanese face has taller lines than most.
    QSize size = QPushButton::sizeHint();
    size.setWidth(kWidth);
    for (const QString& sample :
         {toQString(kRecordingTitle), toQString(kNoneTitle), QStringLiteral("⌃⌥⇧⌘←↑→↓↩WQ")}) {
        QStyleOptionButton option;
        initStyleOption(&option);
        option.text = sample;
        const QSize contents = fontMetrics().size(Qt::TextShowMnemonic, sample);
        size.setHeight(std::max(
            size.height(),
            style()->sizeFromContents(QStyle::CT_PushButton, &option, contents, this).height()));
    }
    return size;
}

void ShortcutField::toggle() {
    if (recording_) {
        stop();
    } else {
        start();
    }
}

void ShortcutField::start() {
    if (recording_) {
        return;
    }
    recording_ = true;
    hotKeys_.suspend();
    refresh();
    setMonitoring(true);
    updateKeyboardGrab();
}

void ShortcutField::stop() {
    setMonitoring(false);
    if (recording_) {
        recording_ = false;
        updateKeyboardGrab();
        refresh();
        hotKeys_.apply();
    }
}

void ShortcutField::updateKeyboardGrab() {
    // How many recorders of the window record, kept on the window itself:
    // its children cannot be walked while it is being destroyed, which is
    // when a recorder that records may go.
    QWidget* top = window();
    const bool was = grabCounted_;
    grabCounted_ = recording_;
    const int recordings =
        top->property(kRecordingsProperty).toInt() + (grabCounted_ ? 1 : 0) - (was ? 1 : 0);
    top->setProperty(kRecordingsProperty, recordings);
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return;  // an X keyboard grab; other platforms have none to give
    }
    if (QWindow* handle = top->windowHandle()) {
        handle->setKeyboardGrabEnabled(recordings > 0 && top->isActiveWindow());
    }
}

void ShortcutField::handle(std::uint16_t code, std::uint64_t flags,
                           std::optional<std::string_view> chars) {
    const bool plain = (flags & kModifierMask) == 0;
    if (plain && (code == kDelete || code == kForwardDelete)) {
        stop();
        if (onChange_) {
            const ChangeHandler handler = onChange_;  // it may replace itself
            handler(std::nullopt);
        }
        return;
    }
    if (plain && code == kEscape) {
        stop();
        return;
    }
    const auto combo = KeyCombo::from(code, flags, chars);
    if (!combo) {
        alerts_.beep();
        return;
    }
    stop();
    if (onChange_) {
        const ChangeHandler handler = onChange_;
        handler(combo);
    }
}

void ShortcutField::setMonitoring(bool on) {
    if (on == monitoring_) {
        return;
    }
    monitoring_ = on;
    if (QCoreApplication* app = QCoreApplication::instance()) {
        if (on) {
            app->installEventFilter(this);
        } else {
            app->removeEventFilter(this);
        }
    }
}

bool ShortcutField::eventFilter(QObject* watched, QEvent* event) {
    if (!monitoring_) {
        return QPushButton::eventFilter(watched, event);
    }
    switch (event->type()) {
        case QEvent::ShortcutOverride:
            // Claimed, so that no QShortcut or menu key equivalent fires;
            // the key press that follows is swallowed below.
            event->accept();
            return true;
        case QEvent::KeyPress:
            // Swallowed whatever it means; `press` may end with this button
            // destroyed by its owner, so nothing of it is touched afterwards.
            press(static_cast<const QKeyEvent&>(*event));
            return true;
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
            // A grab held while another window is active would take the
            // keys typed there.
            if (watched == window()) {
                updateKeyboardGrab();
            }
            return false;
        default:
            return false;
    }
}

void ShortcutField::press(const QKeyEvent& event) {
    if (isModifierKey(event.key())) {
        return;
    }
    const auto key = keyboard_.translate({event.nativeScanCode(), event.nativeModifiers()});
    if (!key) {
        alerts_.beep();  // a key no shortcut can name
        return;
    }
    if (isModifierCode(key->code)) {
        return;
    }
    handle(key->code, key->flags,
           key->chars ? std::optional<std::string_view>(*key->chars) : std::nullopt);
}

}  // namespace kadorina
