/*
 * Builds the settings window's widgets and keeps them in step with three objects it holds by
 * reference: the stored shortcuts, the registered hot keys and the system's own keys. An edit
 * travels one way: a recorder, switch or reset button changes the store, the system keys are
 * synced, the hot keys applied again, and refresh() reads the result back into the widgets. A sync
 * may finish later, so its completion repeats the last steps. Callbacks and questions can let go
 * of the window, which is why a QPointer is tested after them before a member is touched. Colours
 * are worked out apart from that path, when the content is built and whenever the palette changes.
 */
#include "settings_window.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEngine>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "accent.h"
#include "platform_texts.h"
#include "qt_text.h"
#include "shortcut_field.h"
#include "symbol_images.h"
#include "toggle_switch.h"
#include "window_icon.h"

namespace kadorina {

namespace {

// Layout measures, in device-independent pixels.
constexpr int kInsetTop = 20;
constexpr int kInsetSide = 22;
constexpr int kInsetBottom = 20;
constexpr int kStackSpacing = 12;
constexpr int kNoteSpacing = 4;  // between the system-shortcut switch and its note
// Includes the side insets: the content is held to at least 340 - 2 * 22 = 296 pixels.
constexpr int kMinimumWidth = 340;
constexpr int kGridRowSpacing = 8;
constexpr int kGridColumnSpacing = 10;
constexpr int kNameColumnWidth = 40;
constexpr int kHeaderSpacing = 6;
constexpr int kRowSpacing = 10;
constexpr int kSymbolSize = 15;
constexpr int kHeaderSymbolSize = 13;
// Counts the platform's own note too, which shares these lines with the ordinary text.
constexpr int kNoteLines = 3;

// These texts are the same on all platforms; wording that names the system comes from
// platformTexts().
constexpr std::string_view kHeader = "ショートカット";
constexpr std::string_view kPauseTitle = "一時停止";
constexpr std::string_view kResetAllTitle = "すべて既定に戻す";
constexpr std::string_view kResetDescription = "既定に戻す";
constexpr std::string_view kWarningDescription = "使用中";

constexpr std::string_view kNoteApplyFailed = "反映できませんでした。ログインし直すと効きます";
// The record of what was switched off could not be saved, so nothing was.
constexpr std::string_view kNoteRecordFailed =
    "記録を保存できないので、止めていません。設定フォルダーの空きと権限を確かめてください";
constexpr std::string_view kNoteStopped = "止めているもの：";
constexpr std::string_view kNoteNoClash = "いまは重なっていません";
constexpr std::string_view kNoteClashing = "重なっているもの：";
// After the overlaps, when the option is on and some of them live in a
// window manager's configuration file, which is never edited.
constexpr std::string_view kNoteKeptInConfig = "（設定ファイルで決まっているキーは止めません）";
// Stands between names only: two names A and B read "A・B".
constexpr std::string_view kNameSeparator = "・";

// macOS's systemOrangeColor in the light appearance.
QColor orange() {
    return QColor::fromRgb(255, 149, 0);
}

// secondaryLabelColor: the text colour at half strength, on light and dark
// windows alike.
QColor secondary(const QPalette& palette) {
    // The alpha is replaced, not multiplied: a label colour already at 85 % ends at 50 %, not at
    // 42.5 %.
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.5f);
    return c;
}

// Pixels replace whatever point size the font had, so the text keeps its proportion to the fixed
// measures above. The family stays.
QFont sized(QFont font, int pixels, QFont::Weight weight = QFont::Normal) {
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// The light ("Aqua") appearance of a settings window.
QPalette lightPalette() {
    const QColor window(236, 236, 236);
    const QColor label(0, 0, 0, 217);  // labelColor: black at 85 %
    // The constructor derives a full palette from a button and a window colour; the lines below
    // then override single roles.
    QPalette p(QColor(255, 255, 255), window);
    p.setColor(QPalette::WindowText, label);
    p.setColor(QPalette::Text, label);
    p.setColor(QPalette::ButtonText, label);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(244, 245, 245));
    p.setColor(QPalette::Highlight, QColor(0, 122, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 64));
    p.setColor(QPalette::ToolTipBase, QColor(255, 255, 225));
    p.setColor(QPalette::ToolTipText, label);
    // These must come last: setColor() without a group writes the role for all groups, so an
    // earlier disabled colour would be overwritten by the label colour.
    const QColor disabled(0, 0, 0, 64);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return p;
}

// A button's template-image icon in one colour.
QIcon symbolIcon(std::string_view name, const QColor& tint) {
    const auto image = SymbolImages::image(name, kSymbolSize);
    return image ? image->icon(tint) : QIcon();
}

// The box a symbol takes in a layout. The width is rounded up so that a fraction is not cut off:
// 17.2 wide at height 15 gives 18 x 15. A name without an image still reserves a square.
QSize symbolSize(std::string_view name, int height) {
    const auto image = SymbolImages::image(name, height);
    return image ? QSize(static_cast<int>(std::ceil(image->size().width())), height)
                 : QSize(height, height);
}

}  // namespace

namespace settings_view {

// A system symbol image at its own size, in one colour, drawn at the
// resolution of whatever it is painted on.
class SymbolView final : public QWidget {
  public:
    // The size is settled here and does not follow later changes; setTint() alters the colour
    // only, so a repaint is enough and the layout stays as it was.
    SymbolView(std::string_view name, int height, QColor tint, QString description, QWidget* parent)
        : QWidget(parent),
          image_(SymbolImages::image(name, height, description)),
          size_(symbolSize(name, height)),
          tint_(std::move(tint)) {
        setAccessibleName(description);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    void setTint(const QColor& tint) {
        tint_ = tint;
        update();
    }
    const QColor& tint() const { return tint_; }

    QSize sizeHint() const override { return size_; }
    QSize minimumSizeHint() const override { return size_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (!image_) {
            return;
        }
        QPainter p(this);
        // Under QWidget::render() the painter is redirected, and its engine's device is then the
        // target image, not this widget. Asking that device for its ratio keeps a snapshot sharp:
        // at ratio 2 a symbol 15 high is rendered 30 pixels high, whatever the screen's ratio is.
        const QPaintDevice* target = p.paintEngine() ? p.paintEngine()->paintDevice() : nullptr;
        const qreal dpr = target ? target->devicePixelRatioF() : devicePixelRatioF();
        QRect box(QPoint(), size_);
        box.moveCenter(rect().center());
        QImage pixels = image_->render(QSize(static_cast<int>(std::ceil(box.width() * dpr)),
                                             static_cast<int>(std::ceil(box.height() * dpr))),
                                       tint_);
        pixels.setDevicePixelRatio(dpr);
        p.drawImage(box, pixels);
    }

  private:
    // Empty when there is no image for the name: nothing is painted, but the widget keeps its
    // place.
    std::optional<TemplateImage> image_;
    QSize size_;
    QColor tint_;
};

// Small wrapped text of at most a few lines; what does not fit ends in "…".
// Its height follows its text and the width it is given.
class NoteView final : public QWidget {
  public:
    explicit NoteView(QWidget* parent) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }

    // Repaints but does not change the height. The caller has to fit it afterwards, as refresh()
    // does through fitNote().
    void setText(const QString& text) {
        text_ = text;
        setAccessibleName(text);
        update();
    }
    const QString& text() const { return text_; }
    void setColour(const QColor& colour) {
        colour_ = colour;
        update();
    }

    // The lines `text` takes at `width`, at most `kNoteLines`, and never
    // less than one.
    QStringList lines(int width) const {
        QStringList out;
        QTextLayout layout(text_, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // With a limit of three, this is reached when two lines are out. A text that would
            // wrap to five lines gives two whole lines, and the third starts where the layout
            // broke and runs through all that is left until it is elided.
            if (out.size() == kNoteLines - 1) {
                // The last line takes the rest, shortened if it is too long.
                const QString rest = text_.mid(line.textStart());
                out << fontMetrics().elidedText(rest, Qt::ElideRight, width);
                break;
            }
            out << text_.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        if (out.isEmpty()) {
            out << QString();
        }
        return out;
    }

    int heightFor(int width) const {
        // Measures with the same lines() that paintEvent() draws, so height and text agree as long
        // as the width passed in is the width the widget gets.
        return static_cast<int>(lines(width).size()) * fontMetrics().lineSpacing();
    }

    // Asks for no width at all: a long note wraps inside the window instead of widening it, and
    // fitNote() can read the inner width without the note influencing it.
    QSize sizeHint() const override { return {0, heightFor(width())}; }
    QSize minimumSizeHint() const override { return {0, fontMetrics().lineSpacing()}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(colour_);
        const QFontMetrics metrics = fontMetrics();
        // drawText() takes the baseline, so the first line sits one ascent below the top edge.
        int y = metrics.ascent();
        for (const QString& line : lines(width())) {
            p.drawText(0, y, line);
            y += metrics.lineSpacing();
        }
    }

  private:
    QString text_;
    QColor colour_;
};

}  // namespace settings_view

using settings_view::NoteView;
using settings_view::SymbolView;

// The shortcuts, hot keys and system keys are kept by reference and must outlive this object.
SettingsWindow::SettingsWindow(Shortcuts& shortcuts, HotKeys& hotKeys, SystemKeys& systemKeys,
                               Keyboard& keyboard, Alerts& alerts)
    : shortcuts_(shortcuts), hotKeys_(hotKeys), systemKeys_(systemKeys) {
    // Titled and closable; no minimise or maximise button, and the layout
    // fixes the size, so it cannot be resized either.
    window_ =
        std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint |
                                               Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window_->setWindowTitle(toQString(kTitle));
    window_->setWindowIcon(windowIcon());
    window_->resize(380, 300);
    // The desktop's font, with a Japanese face for what it lacks, so that the
    // kanji never take Chinese shapes from some other fallback.
    QFont font = sized(window_->font(), 13);
    // The desktop's family stays first; the second is consulted for glyphs the first does not
    // have.
    font.setFamilies({font.family(), QStringLiteral("Noto Sans CJK JP")});
    window_->setFont(font);
    window_->installEventFilter(this);
    // What closes a window on this desktop besides its button. A recorder
    // claims every key first, so Escape there ends the recording only.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* close = new QShortcut(keys, window_.get());
        connect(close, &QShortcut::activated, this, [this] {
            // close() delivers its Close event before it returns, and that event is not
            // spontaneous. The flag is therefore set around the call, so that eventFilter() can
            // tell a key press from a close made by the program.
            closingByKey_ = true;
            window_->close();
            closingByKey_ = false;
        });
    }
    // Comes after the font is set, because the content derives its own fonts from the window's.
    makeContent(keyboard, alerts);
}

SettingsWindow::~SettingsWindow() {
    // The window is a member and is destroyed after this body has run; events it sends while going
    // away must not reach eventFilter() by then.
    window_->removeEventFilter(this);
}

void SettingsWindow::makeContent(Keyboard& keyboard, Alerts& alerts) {
    // Both switches start without a parent; makeSwitchRow() hands each to its row.
    pause_ = new ToggleSwitch;
    sysKeys_ = new ToggleSwitch;
    sysNote_ = new NoteView(window_.get());
    sysNote_->setFont(sized(window_->font(), 11));

    auto* resetAll = new QPushButton(toQString(kResetAllTitle));
    resetAll->setAutoDefault(false);
    resetAll_ = resetAll;

    // Widgets made without a parent are adopted by the window as they are added to this layout,
    // which then owns their lifetime through the usual Qt parent chain.
    root_ = new QVBoxLayout(window_.get());
    root_->setContentsMargins(kInsetSide, kInsetTop, kInsetSide, kInsetBottom);
    root_->setSpacing(0);  // the gaps differ, so each is added on its own
    root_->addWidget(makeHeader(), 0, Qt::AlignLeft);
    root_->addSpacing(kStackSpacing);
    root_->addWidget(makeGrid(keyboard, alerts), 0, Qt::AlignLeft);
    root_->addSpacing(kStackSpacing);
    // Rows without an alignment span the whole inner width, which puts the
    // switches at the right edge.
    root_->addWidget(
        makeSwitchRow("pause.circle", kPauseTitle, platformTexts().pauseToolTip, pause_));
    root_->addSpacing(kStackSpacing);
    root_->addWidget(makeSwitchRow("command", platformTexts().stopSwitchTitle,
                                   platformTexts().stopSwitchToolTip, sysKeys_));
    root_->addSpacing(kNoteSpacing);
    root_->addWidget(sysNote_);
    root_->addSpacing(kStackSpacing);
    root_->addWidget(resetAll_, 0, Qt::AlignLeft);
    // In a vertical box a strut sets a least width: 296 inside the insets, 340 with them.
    root_->addStrut(kMinimumWidth - 2 * kInsetSide);
    // The window always takes the layout's size hint, so a note that grows by a line makes the
    // window taller by itself.
    root_->setSizeConstraint(QLayout::SetFixedSize);

    // The signal is clicked, not toggled: refresh() calls setChecked(), which emits toggled but
    // not clicked, so showing a state never counts as the user changing it.
    connect(pause_, &QAbstractButton::clicked, this, [this] { pauseChanged(); });
    connect(sysKeys_, &QAbstractButton::clicked, this, [this] { sysKeysChanged(); });
    connect(resetAll_, &QAbstractButton::clicked, this, [this] { resetAllKeys(); });

    // The order matters: the icons set here are part of the size hint that refresh() measures when
    // it fits the note. Both need the widgets and maps filled above.
    applyColours();
    refresh();
    root_->activate();
}

// The icon and label are kept in members because applyColours() has to dim them again after a
// palette change.
QWidget* SettingsWindow::makeHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kHeaderSpacing);
    headerIcon_ = new SymbolView("keyboard", kHeaderSymbolSize, secondary(window_->palette()),
                                 toQString(kHeader), header);
    auto* label = new QLabel(toQString(kHeader), header);
    label->setFont(sized(window_->font(), 12, QFont::DemiBold));
    headerLabel_ = label;
    row->addWidget(headerIcon_, 0, Qt::AlignVCenter);
    row->addWidget(label, 0, Qt::AlignVCenter);
    return header;
}

// One row per side: symbol, name, recorder, warning, reset button. The three maps filled here are
// read with at() elsewhere, which throws for a missing side, so refresh() has to walk the same
// Shortcuts::sides().
QWidget* SettingsWindow::makeGrid(Keyboard& keyboard, Alerts& alerts) {
    auto* grid = new QWidget;
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setVerticalSpacing(kGridRowSpacing);
    layout->setHorizontalSpacing(kGridColumnSpacing);
    layout->setColumnMinimumWidth(1, kNameColumnWidth);

    int row = 0;
    for (const Side side : Shortcuts::sides()) {
        const QString name = toQString(side.name());

        auto* icon = new SymbolView(side.symbol(), kSymbolSize, accent(), name, grid);
        layout->addWidget(icon, row, 0, Qt::AlignCenter);

        auto* label = new QLabel(name, grid);
        label->setFixedWidth(kNameColumnWidth);
        layout->addWidget(label, row, 1, Qt::AlignLeft | Qt::AlignVCenter);

        auto* field = new ShortcutField(side, shortcuts_, hotKeys_, keyboard, alerts, grid);
        // The field holds this callback, so it carries a guarded pointer; a call that comes after
        // the settings window is gone does nothing.
        field->setOnChange(
            [self = QPointer<SettingsWindow>(this), side](const std::optional<KeyCombo>& combo) {
                if (self) {
                    self->changed(side, combo);
                }
            });
        fields_.emplace(side, field);
        layout->addWidget(field, row, 2, Qt::AlignVCenter);

        auto* warn = new SymbolView("exclamationmark.triangle.fill", kSymbolSize, orange(),
                                    toQString(kWarningDescription), grid);
        // A hidden warning keeps its place, so the reset buttons stay in one
        // column whichever rows warn.
        QSizePolicy keep = warn->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        warn->setSizePolicy(keep);
        // Hidden until refresh() finds a reason to warn.
        warn->hide();
        warns_.emplace(side, warn);
        layout->addWidget(warn, row, 3, Qt::AlignCenter);

        auto* reset = new QToolButton(grid);
        reset->setAutoRaise(true);  // borderless until hovered
        reset->setIconSize(symbolSize("arrow.counterclockwise", kSymbolSize));
        reset->setAccessibleName(toQString(kResetDescription));
        reset->setToolTip(QStringLiteral("既定（") + toQString(def(side).display()) +
                          QStringLiteral("）に戻す"));
        // The side travels to resetOne() as a plain number captured by the lambda; the property is
        // a second copy that the click does not read.
        const int tag = static_cast<int>(side.rawValue());
        reset->setProperty("tag", tag);
        connect(reset, &QAbstractButton::clicked, this, [this, tag] { resetOne(tag); });
        resets_.emplace(side, reset);
        layout->addWidget(reset, row, 4, Qt::AlignCenter);

        ++row;
    }
    return grid;
}

// Takes over a switch made by the caller: setParent() gives it to the row. The symbol has no
// description of its own, since the title is the visible label and also the switch's accessible
// name.
QWidget* SettingsWindow::makeSwitchRow(std::string_view symbol, std::string_view title,
                                       std::string_view toolTip, ToggleSwitch* toggle) {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kRowSpacing);
    auto* icon = new SymbolView(symbol, kSymbolSize, accent(), QString(), box);
    auto* label = new QLabel(toQString(title), box);
    label->setToolTip(toQString(toolTip));
    toggle->setParent(box);
    toggle->setAccessibleName(toQString(title));
    row->addWidget(icon, 0, Qt::AlignVCenter);
    row->addWidget(label, 0, Qt::AlignVCenter);
    // Takes up the spare width, which pushes the switch to the right edge of the row.
    row->addStretch(1);
    row->addWidget(toggle, 0, Qt::AlignVCenter);
    return box;
}

// --- behaviour -----------------------------------------------------------------

void SettingsWindow::changed(Side side, const std::optional<KeyCombo>& combo) {
    // Stored before the question is asked, so the answer decides about the system's key and not
    // about the new shortcut: after a "no" the shortcut stays as recorded. A cleared shortcut, or
    // one recorded while stopping is already wanted, raises no question.
    shortcuts_.set(side, combo);
    if (combo && !systemKeys_.wantStop()) {
        const auto ids = systemKeys_.clashing(*combo);
        if (!ids.empty()) {
            // Names only the first of several clashes. The two-argument arg() fills both places in
            // one pass, so a percent sign inside the shortcut's text cannot be taken for a place
            // marker.
            const QString message =
                toQString(platformTexts().clashMessage)
                    .arg(toQString(combo->display()), toQString(SystemKeys::name(ids.front())));
            const QPointer<SettingsWindow> self(this);
            const Confirm ask = confirm_;  // it may replace itself
            // Without a question handler the answer counts as no.
            const bool yes = ask && ask(toQString(platformTexts().clashTitle), message);
            if (!self) {
                return;  // gone while the question was open
            }
            if (yes) {
                systemKeys_.setWantStop(true);
            }
        }
    }
    afterChange();
}

void SettingsWindow::afterChange() {
    // The common end of a new shortcut, a single reset and a reset of all. Fields are stopped
    // first, then the system keys synced, then the hot keys applied.
    stopAll();
    const QPointer<SettingsWindow> self(this);
    systemKeys_.sync(false, syncDone(false));
    if (!self) {
        return;  // the completion ran at once and its callback let go of us
    }
    // Done at once for the state as it is now, although the completion does it again: a sync that
    // finishes later would otherwise leave the window and the hot keys behind the store until
    // then.
    hotKeys_.apply();
    refresh();
    notifyKeysChanged();
}

// Makes what runs when a sync has finished. Pass true only where the switch was disabled
// beforehand, as sysKeysChanged() does.
std::function<void()> SettingsWindow::syncDone(bool enableSysKeys) {
    return [self = QPointer<SettingsWindow>(this), hotKeys = &hotKeys_, enableSysKeys] {
        // Runs even when the window is gone, since the hot keys must match the synced state either
        // way. The pointer is unguarded, so the HotKeys object has to outlive a sync still under
        // way.
        hotKeys->apply();
        if (!self) {
            return;
        }
        if (enableSysKeys) {
            self->sysKeys_->setEnabled(true);
        }
        self->refresh();
        self->notifyKeysChanged();
    };
}

// Callers make this their last step: the handler is foreign code and may let go of the window, so
// no member may be used after it.
void SettingsWindow::notifyKeysChanged() {
    if (onKeysChanged_) {
        const std::function<void()> handler = onKeysChanged_;  // it may replace itself
        handler();
    }
}

void SettingsWindow::stopAll() {
    for (const auto& [side, field] : fields_) {
        field->stop();
    }
}

void SettingsWindow::resetOne(int tag) {
    // Checked before the cast, which would turn -1 into 4294967295. Numbers that match no side are
    // dropped by fromRaw() below.
    if (tag < 1) {
        return;
    }
    const auto side = Side::fromRaw(static_cast<std::uint32_t>(tag));
    if (!side) {
        return;
    }
    shortcuts_.reset(*side);
    afterChange();
}

void SettingsWindow::resetAllKeys() {
    shortcuts_.resetAll();
    afterChange();
}

void SettingsWindow::pauseChanged() {
    // The click has already flipped the switch, so isChecked() is the state wanted now. The rest
    // follows afterChange(), except that the fields are not stopped.
    shortcuts_.setPaused(pause_->isChecked());
    const QPointer<SettingsWindow> self(this);
    systemKeys_.sync(false, syncDone(false));
    if (!self) {
        return;
    }
    hotKeys_.apply();
    refresh();
    notifyKeysChanged();
}

void SettingsWindow::sysKeysChanged() {
    // Disabled until this sync has finished: the next flip must not overtake
    // a change that macOS has not taken yet.
    sysKeys_->setEnabled(false);
    // Like the pause switch, this one already shows the new state when the click arrives.
    systemKeys_.setWantStop(sysKeys_->isChecked());
    // The hot keys, the widgets and the handler all wait for the completion here, which is also
    // what enables the switch again. Nothing may follow this call: a sync that finishes at once
    // can end with the window gone.
    systemKeys_.sync(false, syncDone(true));
}

void SettingsWindow::windowWillClose() {
    stopAll();
}

// Replaces the whole set; an empty list removes all of them. The sequences must differ from each
// other and from Escape and Ctrl+W: for two enabled shortcuts on the same keys in one window, Qt
// reports an ambiguity instead of activated.
void SettingsWindow::setKeyEquivalents(std::vector<KeyEquivalent> keys) {
    for (QShortcut* shortcut : keyEquivalents_) {
        delete shortcut;
    }
    keyEquivalents_.clear();
    for (auto& [sequence, run] : keys) {
        auto* shortcut = new QShortcut(sequence, window_.get());
        // Moves out of the list, which was passed by value and is dropped afterwards. With this
        // object as context, the connection ends with it.
        connect(shortcut, &QShortcut::activated, this, std::move(run));
        keyEquivalents_.push_back(shortcut);
    }
}

void SettingsWindow::show() {
    // State and layout are brought up to date before anything is measured, or the window would be
    // centred by an old size.
    refresh();
    root_->activate();
    const auto centre = [this] {
        QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
        if (screen) {
            QRect frame = window_->frameGeometry();
            // The available area leaves out panels and docks. A 400 x 300 frame in an area of 1920
            // x 1080 at the origin gets its top-left corner at (760, 390).
            frame.moveCenter(screen->availableGeometry().center());
            window_->move(frame.topLeft());
        }
    };
    centre();
    const QSize before = window_->frameGeometry().size();
    window_->show();
    if (window_->frameGeometry().size() != before) {
        centre();  // the frame became known on showing: centre it, not the content
    }
    window_->raise();
    window_->activateWindow();
}

// Reads the state afresh and writes it into the widgets, never the other way round, so it may be
// called at any time once the content exists.
void SettingsWindow::refresh() {
    const auto clashes = systemKeys_.clashesNow();
    const auto& failed = hotKeys_.failed();
    for (const Side side : Shortcuts::sides()) {
        fields_.at(side)->refresh();
        // Stays null when this side has no entry among the clashes.
        const std::vector<std::string>* ids = nullptr;
        for (const auto& clash : clashes) {
            if (clash.first == side) {
                ids = &clash.second;
                break;
            }
        }
        const bool clashing = ids && !ids->empty();
        SymbolView* warn = warns_.at(side);
        // Warns for a hot key that failed to register as well as for a clash. When both hold, the
        // tooltip explains the clash, by the first name in its list.
        warn->setVisible(failed.contains(side) || clashing);
        warn->setToolTip(clashing ? toQString(platformTexts().clashToolTip)
                                        .arg(toQString(SystemKeys::name(ids->front())))
                                  : toQString(kTakenToolTip));
    }
    pause_->setChecked(shortcuts_.paused());
    sysKeys_->setChecked(systemKeys_.wantStop());
    const QString text = noteText(clashes);
    // The platform's line goes first, so when the lines run out it is the ordinary text that gets
    // shortened.
    sysNote_->setText(platformNote_.isEmpty() ? text : platformNote_ + '\n' + text);
    fitNote();
}

QString SettingsWindow::noteText(const std::vector<SystemKeys::Clash>& clashes) const {
    // Names once each, in the order of their Unicode scalar values: the byte
    // order of UTF-8.
    const auto joined = [](const std::set<std::string>& names) {
        QString out;
        for (const auto& name : names) {
            if (!out.isEmpty()) {
                out += toQString(kNameSeparator);
            }
            out += toQString(name);
        }
        return out;
    };
    // The checks go from most to least urgent and the first that holds decides: a failed change, a
    // failed record, the pause, what is stopped, what overlaps, and last that nothing does.
    if (systemKeys_.applyFailed()) {
        return toQString(kNoteApplyFailed);
    }
    if (systemKeys_.recordFailed()) {
        return toQString(kNoteRecordFailed);
    }
    if (shortcuts_.paused() && systemKeys_.wantStop()) {
        return toQString(platformTexts().notePaused);
    }
    // A set, because several ids may share a name, which should then be listed once.
    std::set<std::string> stoppedNames;
    for (const auto& id : systemKeys_.stopped()) {
        stoppedNames.insert(SystemKeys::name(id));
    }
    if (!stoppedNames.empty()) {
        return toQString(kNoteStopped) + joined(stoppedNames);
    }
    std::set<std::string> clashNames;
    bool keptInConfig = false;
    for (const auto& [side, ids] : clashes) {
        for (const auto& id : ids) {
            clashNames.insert(SystemKeys::name(id));
            // One overlap that cannot be switched off is enough. The remark appears only while
            // stopping is wanted; with the option off, nothing would be expected to stop.
            keptInConfig = keptInConfig || !systemKeys_.canSwitchOff(id);
        }
    }
    if (clashNames.empty()) {
        return toQString(kNoteNoClash);
    }
    return toQString(kNoteClashing) + joined(clashNames) +
           (keptInConfig && systemKeys_.wantStop() ? toQString(kNoteKeptInConfig) : QString());
}

// The note spans the inner width, which the other items decide; its height
// follows the lines its text takes there.
void SettingsWindow::fitNote() {
    const QMargins m = root_->contentsMargins();
    // The layout's hint includes the side insets, so they come off again: a hint of 340 leaves 340
    // - 22 - 22 = 296 for the note.
    const int inner = root_->sizeHint().width() - m.left() - m.right();
    sysNote_->setFixedHeight(sysNote_->heightFor(inner));
}

void SettingsWindow::applyColours() {
    const QPalette& palette = window_->palette();
    const QColor dim = secondary(palette);
    headerIcon_->setTint(dim);
    // Only this one role is set, so the label goes on inheriting all others from the window.
    QPalette labelPalette;
    labelPalette.setColor(QPalette::WindowText, dim);
    headerLabel_->setPalette(labelPalette);
    sysNote_->setColour(dim);
    for (const auto& [side, reset] : resets_) {
        // An icon is made in one fixed colour and does not follow the palette, so it is built anew
        // each time.
        reset->setIcon(symbolIcon("arrow.counterclockwise", dim));
    }
    resetAll_->setIcon(symbolIcon("arrow.counterclockwise", palette.color(QPalette::ButtonText)));
    // A little wider than the symbol, which centres in it: room before the title.
    resetAll_->setIconSize(symbolSize("arrow.counterclockwise", kSymbolSize - 2) + QSize(6, 0));
}

bool SettingsWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.get()) {
        switch (event->type()) {
            case QEvent::Close:
                // The filter sees the event before the window does, so the fields are stopped
                // while it is still open, whoever closes it.
                windowWillClose();
                // The user's close comes from the window manager (spontaneous)
                // or a key; the program's own, as it quits, from Qt, which
                // closes every window first.
                if ((event->spontaneous() || closingByKey_) && onClose_) {
                    const std::function<void()> handler = onClose_;  // it may replace itself
                    handler();
                }
                break;
            case QEvent::PaletteChange:
                // Also reached from snapshot(), whose two palette changes recolour the icons for
                // the picture and back.
                applyColours();
                break;
            default:
                break;
        }
    }
    // Nothing is swallowed: the window goes on to handle its close or palette change as usual.
    return QObject::eventFilter(watched, event);
}

QImage SettingsWindow::snapshot(qreal devicePixelRatio) {
    QWidget* w = window_.get();
    // Remembers whether the palette was set on the window itself or inherited. Putting back an
    // inherited one by value would pin it, and later changes of the desktop's colours would no
    // longer arrive; an empty QPalette restores the inheritance.
    const bool ownPalette = w->testAttribute(Qt::WA_SetPalette);
    const QPalette saved = w->palette();
    w->setPalette(lightPalette());
    w->ensurePolished();
    root_->activate();

    // Rounded up so that a fractional ratio loses no edge: 341 wide at 1.5 is 511.5, hence 512
    // pixels.
    const QSize pixels(static_cast<int>(std::ceil(w->width() * devicePixelRatio)),
                       static_cast<int>(std::ceil(w->height() * devicePixelRatio)));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    w->render(&image);

    w->setPalette(ownPalette ? saved : QPalette());
    return image;
}

QWidget* SettingsWindow::warning(Side side) const {
    return warns_.at(side);
}

QWidget* SettingsWindow::noteView() const {
    return sysNote_;
}

void SettingsWindow::setPlatformNote(QString line) {
    // Kept apart from the computed text, so it survives later refreshes; an empty line removes it.
    platformNote_ = std::move(line);
    refresh();
}

QString SettingsWindow::note() const {
    // The full text, including what the view shortens when it paints.
    return sysNote_->text();
}

}  // namespace kadorina
