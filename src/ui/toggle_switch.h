#pragma once

#include <QAbstractButton>
#include <QVariantAnimation>

namespace kadorina {

// An on/off switch drawn as a rounded track with a sliding knob: the control
// for a setting that takes effect at once. Checkable; `clicked` reports a
// change the user made (mouse or Space), `toggled` every change. A change by
// the user slides the knob; `setChecked` from code moves it at once, so a
// picture taken right after shows the final state.
class ToggleSwitch final : public QAbstractButton {
  public:
    explicit ToggleSwitch(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // 0 = knob at the off end, 1 = at the on end; between them while sliding.
    qreal knobPosition() const { return position_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void nextCheckState() override;
    void checkStateSet() override;

  private:
    QRectF track() const;

    QVariantAnimation slide_;
    qreal position_ = 0;
};

}  // namespace kadorina
