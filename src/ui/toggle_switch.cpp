#include "toggle_switch.h"

#include <QPainter>
#include <QPainterPath>

namespace kadorina {

namespace {

constexpr int kWidth = 38;
constexpr int kHeight = 22;
constexpr qreal kKnobInset = 1.5;
constexpr int kSlideMs = 140;

QColor withAlpha(QColor colour, qreal alpha) {
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

QColor mix(const QColor& a, const QColor& b, qreal t) {
    const auto lerp = [t](float x, float y) { return static_cast<float>(x + (y - x) * t); };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()),
                            lerp(a.blueF(), b.blueF()), lerp(a.alphaF(), b.alphaF()));
}

}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    slide_.setDuration(kSlideMs);
    slide_.setEasingCurve(QEasingCurve::InOutCubic);
    connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        position_ = value.toReal();
        update();
    });
}

QSize ToggleSwitch::sizeHint() const {
    return {kWidth, kHeight};
}

QRectF ToggleSwitch::track() const {
    QRectF r(0, 0, kWidth, kHeight);
    r.moveCenter(QRectF(rect()).center());
    return r;
}

bool ToggleSwitch::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

void ToggleSwitch::nextCheckState() {
    QAbstractButton::nextCheckState();
    slide_.stop();
    slide_.setStartValue(position_);
    slide_.setEndValue(isChecked() ? 1.0 : 0.0);
    slide_.start();
}

void ToggleSwitch::checkStateSet() {
    slide_.stop();
    position_ = isChecked() ? 1.0 : 0.0;
    update();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) {
        p.setOpacity(0.45);
    }

    const QPalette& pal = palette();
    const QRectF t = track();
    const qreal radius = t.height() / 2;

    // The off track is the text colour, faint: light grey on a light window,
    // dark grey on a dark one. The on track is the selection colour.
    const QColor off = withAlpha(pal.color(QPalette::WindowText), 0.12);
    const QColor on = pal.color(QPalette::Active, QPalette::Highlight);
    const QColor fill = mix(off, on, position_);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(t, radius, radius);
    // A hairline inside the edge keeps the off track visible on any window.
    p.setPen(QPen(withAlpha(pal.color(QPalette::WindowText), 0.08 * (1 - position_)), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(t.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);

    const qreal d = t.height() - 2 * kKnobInset;
    const qreal travel = t.width() - 2 * kKnobInset - d;
    const QRectF knob(t.left() + kKnobInset + travel * position_, t.top() + kKnobInset, d, d);
    // A soft shadow under the knob, then the knob with a faint rim.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 28));
    p.drawEllipse(knob.translated(0, 0.75).adjusted(-0.25, -0.25, 0.25, 0.25));
    p.setBrush(QColor(255, 255, 255));
    p.setPen(QPen(QColor(0, 0, 0, 30), 0.5));
    p.drawEllipse(knob);

    if (hasFocus()) {
        // The focus ring hugs the track, inside the control's bounds, so the
        // switch still lines up with the edge of the rows beside it.
        p.setOpacity(1);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(withAlpha(on, 0.55), 2));
        p.drawRoundedRect(t.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    }
}

}  // namespace kadorina
