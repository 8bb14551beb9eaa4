/*
 * Turns a drawing callback into tinted pixels, either once at a requested size or through an icon
 * engine that renders afresh on each request. The engine holds its own copy of the image and the
 * tint, so the icon does not depend on the object that made it. Painting, pixmaps and size queries
 * share one fitting step, which keeps their proportions in agreement.
 */
#include "template_image.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <cmath>
#include <utility>

namespace kadorina {

namespace {

// The largest size with the aspect of `natural` that fits into `box`, in
// whole pixels and never empty unless `box` is.
QSize fitted(const QSizeF& natural, const QSize& box) {
    if (box.isEmpty() || natural.isEmpty()) {
        return {};
    }
    // A natural size of 20 by 15 in a 16 by 16 box gives 16 by 12. A very flat 100 by 1 gives a
    // height of 0.16, which rounds to 0, so the clamp lifts it to 1.
    const QSizeF f = natural.scaled(QSizeF(box), Qt::KeepAspectRatio);
    return {std::clamp(static_cast<int>(std::lround(f.width())), 1, box.width()),
            std::clamp(static_cast<int>(std::lround(f.height())), 1, box.height())};
}

QColor tintFor(QColor tint, QIcon::Mode mode) {
    if (mode == QIcon::Disabled) {
        // Scales the tint's own alpha rather than replacing it: 0.5 becomes 0.2.
        tint.setAlphaF(tint.alphaF() * 0.4f);
    }
    return tint;
}

class TemplateIconEngine final : public QIconEngine {
  public:
    TemplateIconEngine(TemplateImage image, QColor tint)
        : image_(std::move(image)), tint_(std::move(tint)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const QSize logical = fitted(image_.size(), rect.size());
        if (logical.isEmpty()) {
            return;
        }
        // Rendered at the device's resolution: a template drawn straight
        // onto the target would let its clear cuts punch through whatever
        // lies below.
        const qreal dpr = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1;
        // Rounds up so a fractional ratio never leaves too few pixels: 20 by 15 at 1.5 renders 30
        // by 23, then is drawn into the logical rectangle.
        const QSize device(static_cast<int>(std::ceil(logical.width() * dpr)),
                           static_cast<int>(std::ceil(logical.height() * dpr)));
        QImage image = image_.render(device, tintFor(tint_, mode));
        image.setDevicePixelRatio(dpr);
        QRect target(QPoint(), logical);
        target.moveCenter(rect.center());
        painter->drawImage(target, image);
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        return fitted(image_.size(), size);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        return QPixmap::fromImage(image_.render(fitted(image_.size(), size), tintFor(tint_, mode)));
    }

    QString key() const override { return QStringLiteral("kadorina-template"); }
    QIconEngine* clone() const override { return new TemplateIconEngine(image_, tint_); }
    bool isNull() override { return image_.size().isEmpty(); }

  private:
    TemplateImage image_;
    QColor tint_;
};

}  // namespace

TemplateImage::TemplateImage(QSizeF size, Drawing drawing, QString accessibilityDescription)
    : size_(size),
      drawing_(std::move(drawing)),
      description_(std::move(accessibilityDescription)) {}

QImage TemplateImage::render(QSize pixels, const QColor& tint) const {
    if (pixels.isEmpty()) {
        return {};
    }
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // A drawing may leave a transform or composition mode behind. Without the restore, the tint
    // fill below could miss part of the image.
    painter.save();
    drawing_(painter, QSizeF(pixels));
    painter.restore();
    // Only the coverage counts: it takes the tint, cuts and all.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), tint);
    painter.end();
    return image;
}

QIcon TemplateImage::icon(const QColor& tint) const {
    // The icon takes ownership of the engine.
    QIcon icon(new TemplateIconEngine(*this, tint));
    icon.setIsMask(true);
    return icon;
}

}  // namespace kadorina
