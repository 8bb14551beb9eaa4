#include "symbol_images.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace kadorina {

namespace {

// Maps a symbol's design box onto whole device pixels. Straight edges land on
// pixel boundaries and lengths round to whole pixels (at least one), so the
// shapes stay sharp at small sizes and equal lengths stay equal.
class PixelGrid {
  public:
    PixelGrid(const QSizeF& pixels, const QSizeF& design)
        : pixels_(pixels),
          kx_(pixels.width() / design.width()),
          ky_(pixels.height() / design.height()) {}

    double width() const { return pixels_.width(); }
    double height() const { return pixels_.height(); }
    // Design units to pixels, for curves, which antialiasing draws anyway.
    double scale() const { return std::min(kx_, ky_); }

    double x(double u) const { return std::round(u * kx_); }
    double y(double u) const { return std::round(u * ky_); }
    double w(double u) const { return std::max(1.0, std::round(u * kx_)); }
    double h(double u) const { return std::max(1.0, std::round(u * ky_)); }
    double line(double u) const { return std::max(1.0, std::round(u * scale())); }

    // Corner and size snapped on their own.
    QRectF rect(double x0, double y0, double width, double height) const {
        return {x(x0), y(y0), w(width), h(height)};
    }
    // A snapped rectangle of the given size centred in the whole box.
    QRectF centred(double width, double height) const {
        const double pw = w(width);
        const double ph = h(height);
        return {std::round((pixels_.width() - pw) / 2), std::round((pixels_.height() - ph) / 2), pw,
                ph};
    }

  private:
    QSizeF pixels_;
    double kx_;
    double ky_;
};

QPainterPath rounded(const QRectF& r, double radius) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    return path;
}

QPainterPath rectPath(const QRectF& r) {
    QPainterPath path;
    path.addRect(r);
    return path;
}

// A rounded window frame filling the box, as a ring of whole-pixel width.
struct Frame {
    QRectF outer;
    QRectF inner;
    QPainterPath outerPath;
    QPainterPath ring;
};

Frame frame(const PixelGrid& g, const QRectF& outer, double strokeUnits, double radiusUnits) {
    const double s = g.line(strokeUnits);
    const double r = radiusUnits * g.scale();
    Frame f;
    f.outer = outer;
    f.inner = outer.adjusted(s, s, -s, -s);
    f.outerPath = rounded(outer, r);
    f.ring = f.outerPath.subtracted(rounded(f.inner, std::max(r - s, 0.0)));
    return f;
}

// The rectangles of the snap targets: a window 4:3, outlined, with the part
// the target covers filled.
constexpr QSizeF kRectBox(133.333, 100);
constexpr double kRectStroke = 10;
constexpr double kRectRadius = 18;
constexpr double kInsetGap = 8;
constexpr double kPieceRadius = 6;

enum class Part {
    leftHalf,
    topHalf,
    rightHalf,
    whole,
    centre,
    topLeft,
    topRight,
    bottomLeft,
    bottomRight
};

void drawRectangle(QPainter& p, const QSizeF& pixels, Part part) {
    const PixelGrid g(pixels, kRectBox);
    const Frame f = frame(g, QRectF(0, 0, g.width(), g.height()), kRectStroke, kRectRadius);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);

    const QRectF box(0, 0, g.width(), g.height());
    const double midX = std::round(g.width() / 2);
    const double midY = std::round(g.height() / 2);
    switch (part) {
        case Part::leftHalf:
            p.drawPath(f.ring.united(
                f.outerPath.intersected(rectPath(box.adjusted(0, 0, midX - box.width(), 0)))));
            return;
        case Part::rightHalf:
            p.drawPath(
                f.ring.united(f.outerPath.intersected(rectPath(box.adjusted(midX, 0, 0, 0)))));
            return;
        case Part::topHalf:
            p.drawPath(f.ring.united(
                f.outerPath.intersected(rectPath(box.adjusted(0, 0, 0, midY - box.height())))));
            return;
        case Part::whole:
            p.drawPath(f.outerPath);
            return;
        default:
            break;
    }

    p.drawPath(f.ring);
    const double gap = g.line(kInsetGap);
    const QRectF room = f.inner.adjusted(gap, gap, -gap, -gap);
    const double radius = kPieceRadius * g.scale();
    if (part == Part::centre) {
        // Same parity as the room, so the piece sits exactly in the middle.
        auto half = [](double length) {
            double h = std::round(length * 0.5);
            if (std::fmod(length - h, 2) != 0) {
                h += 1;
            }
            return h;
        };
        const double w = half(room.width());
        const double h = half(room.height());
        p.drawPath(rounded(QRectF(room.left() + (room.width() - w) / 2,
                                  room.top() + (room.height() - h) / 2, w, h),
                           radius));
        return;
    }
    const double w = std::round(room.width() * 0.5);
    const double h = std::round(room.height() * 0.55);
    const bool right = part == Part::topRight || part == Part::bottomRight;
    const bool bottom = part == Part::bottomLeft || part == Part::bottomRight;
    p.drawPath(rounded(QRectF(right ? room.right() - w : room.left(),
                              bottom ? room.bottom() - h : room.top(), w, h),
                       radius));
}

// A keyboard: a wide rounded body, two rows of keys and a space bar.
constexpr QSizeF kKeyboardBox(150, 100);

void drawKeyboard(QPainter& p, const QSizeF& pixels) {
    const PixelGrid g(pixels, kKeyboardBox);
    const Frame f = frame(g, QRectF(0, g.y(4), g.width(), g.h(92)), 10, 16);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawPath(f.ring);

    // Three rows of whole-pixel keys, spread evenly and centred inside.
    constexpr int keys = 6;
    const double key = g.w(12);
    const double keyH = g.h(11);
    const double gapX =
        std::max(1.0, std::round((f.inner.width() - 2 * g.line(10) - keys * key) / (keys - 1)));
    const double gapY = std::max(1.0, g.y(8));
    const double rowWidth = keys * key + (keys - 1) * gapX;
    const double x0 = f.inner.left() + std::round((f.inner.width() - rowWidth) / 2);
    const double y0 = f.inner.top() + std::round((f.inner.height() - 3 * keyH - 2 * gapY) / 2);
    for (int row = 0; row < 2; ++row) {
        for (int i = 0; i < keys; ++i) {
            p.drawRect(QRectF(x0 + i * (key + gapX), y0 + row * (keyH + gapY), key, keyH));
        }
    }
    p.drawRect(QRectF(x0 + key + gapX, y0 + 2 * (keyH + gapY), rowWidth - 2 * (key + gapX), keyH));
}

// A warning: a rounded triangle with an exclamation mark cut out of it.
constexpr QSizeF kWarningBox(106.667, 100);

void drawWarning(QPainter& p, const QSizeF& pixels) {
    const PixelGrid g(pixels, kWarningBox);
    const double k = g.scale();
    const double join = 14 * k;
    const double cx = g.width() / 2;
    const double half = join / 2;
    QPainterPath triangle;
    triangle.moveTo(cx, half * 1.9);
    triangle.lineTo(g.width() - half, g.height() - half);
    triangle.lineTo(half, g.height() - half);
    triangle.closeSubpath();
    p.setPen(QPen(Qt::black, join, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::black);
    p.drawPath(triangle);

    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(Qt::NoPen);
    const double barW = g.line(12);
    const double barX = std::round(cx - barW / 2);
    const QRectF bar(barX, g.y(36), barW, g.h(32));
    p.drawRoundedRect(bar, barW / 2 * 0.6, barW / 2 * 0.6);
    const double dot = g.line(13);
    const QRectF dotRect(barX + (barW - dot) / 2, g.y(75), dot, dot);
    if (dot < 4) {
        p.drawRect(dotRect);  // a round dot of a pixel or two is only a blur
    } else {
        p.drawEllipse(dotRect);
    }
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// The centre of a line `width` pixels wide moved to the nearest place where
// its edges fall on pixel boundaries.
double onPixels(double centre, double width) {
    return std::round(centre - width / 2) + width / 2;
}

// An arrow going round anticlockwise, its head at the top pointing left.
void drawCounterclockwise(QPainter& p, const QSizeF& pixels) {
    const double k = std::min(pixels.width(), pixels.height()) / 100;
    p.translate((pixels.width() - 100 * k) / 2, (pixels.height() - 100 * k) / 2);
    p.scale(k, k);
    const QPointF c(50, 56);
    const double r = 36;
    const QRectF circle(c.x() - r, c.y() - r, 2 * r, 2 * r);
    // Qt's angles run anticlockwise from three o'clock.
    constexpr double tail = 160;
    constexpr double head = 90 + 360;
    QPainterPath arc;
    arc.arcMoveTo(circle, tail);
    arc.arcTo(circle, tail, head - tail);
    p.setPen(QPen(Qt::black, 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(arc);

    const QPointF end(c.x(), c.y() - r);
    QPainterPath arrow;
    arrow.moveTo(end + QPointF(-24, 0));
    arrow.lineTo(end + QPointF(2, -19));
    arrow.lineTo(end + QPointF(2, 19));
    arrow.closeSubpath();
    p.setPen(QPen(Qt::black, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::black);
    p.drawPath(arrow);
}

// A pause sign in a ring.
void drawPauseCircle(QPainter& p, const QSizeF& pixels) {
    const PixelGrid g(pixels, QSizeF(100, 100));
    const double k = g.scale();
    const double stroke = 11 * k;
    p.setPen(QPen(Qt::black, stroke));
    p.setBrush(Qt::NoBrush);
    const QPointF c(g.width() / 2, g.height() / 2);
    const double r = std::min(g.width(), g.height()) / 2 - stroke / 2 - 0.5 * k;
    p.drawEllipse(c, r, r);

    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    const double barW = g.line(11);
    const double gap = g.line(10);
    const double barH = g.h(36);
    const double x0 = std::round((g.width() - 2 * barW - gap) / 2);
    const double y0 = std::round((g.height() - barH) / 2);
    p.drawRect(QRectF(x0, y0, barW, barH));
    p.drawRect(QRectF(x0 + barW + gap, y0, barW, barH));
}

// The command key sign: a square with a loop at each corner. The square's
// sides are on whole pixels.
void drawCommand(QPainter& p, const QSizeF& pixels) {
    const double k = std::min(pixels.width(), pixels.height()) / 100;
    const double lineW = std::max(1.0, std::round(10 * k));
    const QPointF c(pixels.width() / 2, pixels.height() / 2);
    const double a = std::max(lineW, c.x() - onPixels(c.x() - 14 * k, lineW));  // half the side
    // The loops' radius, no larger than the box allows.
    const double r = std::min(15 * k, (std::min(c.x(), c.y()) - lineW / 2 - a) / 2);
    const double reach = a + r;
    QPainterPath path;
    for (const double side : {-a, a}) {
        path.moveTo(c + QPointF(side, -reach));
        path.lineTo(c + QPointF(side, reach));
        path.moveTo(c + QPointF(-reach, side));
        path.lineTo(c + QPointF(reach, side));
    }
    // Each loop leaves its quarter towards the square open: the sides run on
    // into it and meet the loop where it is tangent to them.
    struct Loop {
        double sx, sy, start;
    };
    for (const Loop& l :
         std::array<Loop, 4>{{{1, -1, 180}, {-1, -1, -90}, {-1, 1, 0}, {1, 1, 90}}}) {
        const QRectF box(c.x() + l.sx * reach - r, c.y() + l.sy * reach - r, 2 * r, 2 * r);
        path.arcMoveTo(box, l.start);
        path.arcTo(box, l.start, -270);
    }
    p.setPen(QPen(Qt::black, lineW, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

struct Symbol {
    std::string_view name;
    double aspect;  // width / height
    TemplateImage::Drawing drawing;
};

TemplateImage::Drawing rectangle(Part part) {
    return [part](QPainter& p, const QSizeF& px) { drawRectangle(p, px, part); };
}

const std::array<Symbol, 14>& symbols() {
    static const std::array<Symbol, 14> table = {{
        {"rectangle.lefthalf.filled", 4.0 / 3, rectangle(Part::leftHalf)},
        {"rectangle.tophalf.filled", 4.0 / 3, rectangle(Part::topHalf)},
        {"rectangle.righthalf.filled", 4.0 / 3, rectangle(Part::rightHalf)},
        {"rectangle.fill", 4.0 / 3, rectangle(Part::whole)},
        {"rectangle.center.inset.filled", 4.0 / 3, rectangle(Part::centre)},
        {"rectangle.inset.topleft.filled", 4.0 / 3, rectangle(Part::topLeft)},
        {"rectangle.inset.topright.filled", 4.0 / 3, rectangle(Part::topRight)},
        {"rectangle.inset.bottomleft.filled", 4.0 / 3, rectangle(Part::bottomLeft)},
        {"rectangle.inset.bottomright.filled", 4.0 / 3, rectangle(Part::bottomRight)},
        {"keyboard", 1.5, drawKeyboard},
        {"exclamationmark.triangle.fill", 16.0 / 15, drawWarning},
        {"arrow.counterclockwise", 1, drawCounterclockwise},
        {"pause.circle", 1, drawPauseCircle},
        {"command", 1, drawCommand},
    }};
    return table;
}

}  // namespace

std::optional<TemplateImage> SymbolImages::image(std::string_view name, double height,
                                                 QString accessibilityDescription) {
    const auto& table = symbols();
    const auto it =
        std::find_if(table.begin(), table.end(), [&](const Symbol& s) { return s.name == name; });
    if (it == table.end()) {
        return std::nullopt;
    }
    return TemplateImage(QSizeF(std::round(height * it->aspect), height), it->drawing,
                         std::move(accessibilityDescription));
}

}  // namespace kadorina
