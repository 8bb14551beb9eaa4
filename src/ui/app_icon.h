#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>

#include "template_image.h"

class QPainter;

namespace kadorina {

// What a file export left undone, in words for standard error.
struct ExportResult {
    // False when the export stopped short of what it was asked to write.
    bool ok = true;
    // One line each, the error first; may hold warnings when `ok` is true.
    QStringList messages;
};

// The program's artwork, drawn in code: the application icon (a light rounded
// square holding a window split in two, the left half tinted, with a small
// isometric block in it) and the tray image (the same window as a template,
// with the block when the program may move windows, an exclamation mark when
// it may not). Both are laid out on a 100 x 100 design square, origin
// top-left, y downward. Stateless: everything here may run on any thread,
// except what makes a QIcon (see TemplateImage::icon).
class AppIcon {
  public:
    AppIcon() = delete;

    using Face = std::array<QPointF, 4>;

    // 0xRRGGBB as an opaque sRGB colour; bits above the low 24 are ignored.
    static QColor color(std::uint32_t rgb);

    // The top, left and right faces of a block whose top corner is (x, y) and
    // whose edges span s across and s/2 down: a hexagon 2s wide and 2s high
    // around its centre (x, y + s), where the three faces meet.
    static std::array<Face, 3> cubeFaces(double x, double y, double s);

    // Draws the application icon onto a painter whose user space is the
    // design square.
    static void drawApp(QPainter& painter);

    // The application icon at n x n pixels: the design square scaled to 824 of
    // every 1024 pixels and centred, with a soft shadow cast upward by the
    // whole icon. A null image when n is not positive.
    static QImage image(int n);

    // image(n) encoded as PNG (RGBA, sRGB); empty when n is not positive.
    static QByteArray png(int n);

    // Writes the macOS icon set into `dir` (created with its parents): ten
    // files from icon_16x16.png to icon_512x512@2x.png, then
    // dir + "/../icon_1024.png" beside it. Stops at the first of the ten that
    // cannot be written; files already written stay. The side file is not part
    // of the set: a failure there is a warning.
    static ExportResult writeIconset(const QString& dir);

    // The tray image, 18 x 18 points, drawn afresh at any size.
    static TemplateImage menuImage(bool trusted);

    // Writes a 420 x 200 PNG picture: white, the application icon in the left
    // 200 x 200 square, the tray images for true and false at 90 x 90 beside it.
    static ExportResult preview(const QString& path);
};

}  // namespace kadorina
