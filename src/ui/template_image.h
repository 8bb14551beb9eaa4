#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <functional>

class QPainter;

namespace kadorina {

// An image described by its coverage alone and drawn afresh, from vectors, at
// whatever pixel size it is shown; whoever shows it chooses its colour (what
// macOS calls a template image). Transparent where nothing is drawn, and
// where the drawing cuts with QPainter::CompositionMode_Clear.
//
// A value: copies share the drawing, which keeps no state.
class TemplateImage {
  public:
    // Draws the coverage, in any opaque colour, onto an image of `pixels`
    // device pixels whose origin is its top-left corner. Antialiasing is on.
    // Runs on the thread that renders, any number of times, at any size.
    using Drawing = std::function<void(QPainter& painter, const QSizeF& pixels)>;

    // `size` is the image's size in device-independent pixels (points).
    TemplateImage(QSizeF size, Drawing drawing, QString accessibilityDescription = {});

    QSizeF size() const { return size_; }
    const QString& accessibilityDescription() const { return description_; }

    // The image at exactly `pixels` (stretched if the aspect differs from
    // `size()`), coverage coloured `tint`, premultiplied ARGB. A null image
    // for an empty size.
    QImage render(QSize pixels, const QColor& tint = Qt::black) const;

    // An icon that draws the image afresh for every size it is asked for,
    // keeping the aspect of `size()`; its disabled mode is a faded `tint`.
    // Marked as a mask, so platforms that colour template images do so.
    // Needs a QGuiApplication, as every QPixmap does.
    QIcon icon(const QColor& tint = Qt::black) const;

  private:
    QSizeF size_;
    Drawing drawing_;
    QString description_;
};

}  // namespace kadorina
