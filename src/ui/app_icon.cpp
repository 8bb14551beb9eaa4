#include "app_icon.h"

#include <QColorSpace>
#include <QDir>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <vector>

#include "png_file.h"

namespace kadorina {

namespace {

// Design square of the application icon.
constexpr std::uint32_t kBackground = 0xF5F4F0;
constexpr std::uint32_t kHalfFill = 0xF0E4D1;
constexpr std::uint32_t kOutline = 0x1D1A15;
constexpr std::uint32_t kBlockEdge = 0x8A5A24;
constexpr QRectF kWindow(18, 24, 64, 52);

// Of every 1024 pixels of the icon, the design square covers 824.
constexpr double kDrawnShare = 824.0 / 1024.0;
// The shadow, as fractions of the icon's side.
constexpr double kShadowRise = 0.01;
constexpr double kShadowBlur = 0.02;
constexpr double kShadowAlpha = 0.3;

QPainterPath facePath(const AppIcon::Face& face) {
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    path.moveTo(face[0]);
    for (std::size_t i = 1; i < face.size(); ++i) {
        path.lineTo(face[i]);
    }
    path.closeSubpath();
    return path;
}

QPainterPath roundedRect(const QRectF& r, double radius) {
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    path.addRoundedRect(r, radius, radius);
    return path;
}

// Weights of a Gaussian of `sigma` integrated over each whole pixel, centred
// `shift` pixels away: out[i] = sum over k of w[k - first] * in[i + k].
// Integrating rather than sampling keeps a blur of less than a pixel (small
// icons) and a fractional shift exact.
struct Kernel {
    int first = 0;
    std::vector<float> weights;
};

Kernel gaussian(double sigma, double shift) {
    sigma = std::max(sigma, 1e-3);
    const auto cdf = [&](double x) {
        return 0.5 * (1 + std::erf((x - shift) / (sigma * std::numbers::sqrt2)));
    };
    const int reach = static_cast<int>(std::ceil(3 * sigma)) + 1;
    Kernel k;
    k.first = static_cast<int>(std::floor(shift)) - reach;
    const int last = static_cast<int>(std::ceil(shift)) + reach;
    double total = 0;
    for (int i = k.first; i <= last; ++i) {
        const double w = cdf(i + 0.5) - cdf(i - 0.5);
        k.weights.push_back(static_cast<float>(w));
        total += w;
    }
    for (float& w : k.weights) {
        w = static_cast<float>(w / total);
    }
    return k;
}

// The separable blur of a w x h plane, along each row, then along each
// column; outside the plane counts as transparent. The column pass adds whole
// rows, so it runs along memory.
std::vector<float> blurRows(const std::vector<float>& in, int w, int h, const Kernel& k) {
    std::vector<float> out(in.size(), 0.0f);
    const int taps = static_cast<int>(k.weights.size());
    for (int y = 0; y < h; ++y) {
        const float* src = in.data() + static_cast<std::size_t>(y) * w;
        float* dst = out.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            const int from = std::max(0, -(x + k.first));
            const int to = std::min(taps, w - (x + k.first));
            float sum = 0;
            for (int t = from; t < to; ++t) {
                sum += k.weights[t] * src[x + k.first + t];
            }
            dst[x] = sum;
        }
    }
    return out;
}

std::vector<float> blurColumns(const std::vector<float>& in, int w, int h, const Kernel& k) {
    std::vector<float> out(in.size(), 0.0f);
    const int taps = static_cast<int>(k.weights.size());
    for (int y = 0; y < h; ++y) {
        float* dst = out.data() + static_cast<std::size_t>(y) * w;
        for (int t = 0; t < taps; ++t) {
            const int from = y + k.first + t;
            if (from < 0 || from >= h) {
                continue;
            }
            const float* src = in.data() + static_cast<std::size_t>(from) * w;
            const float weight = k.weights[t];
            for (int x = 0; x < w; ++x) {
                dst[x] += weight * src[x];
            }
        }
    }
    return out;
}

// The shadow that `layer` casts as one shape: its coverage blurred, raised by
// `rise` pixels and darkened to `alpha` black. The blur of a shadow is the
// width of its soft edge, as in CSS box-shadow: a Gaussian of half that.
QImage castShadow(const QImage& layer, double rise, double blur, double alpha) {
    const int w = layer.width();
    const int h = layer.height();
    std::vector<float> cover(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(layer.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            cover[static_cast<std::size_t>(y) * w + x] = qAlpha(line[x]) / 255.0f;
        }
    }
    const double sigma = blur / 2;
    cover = blurRows(cover, w, h, gaussian(sigma, 0));
    // Row y of the shadow shows the coverage of row y + rise: raised.
    cover = blurColumns(cover, w, h, gaussian(sigma, rise));

    QImage shadow(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(shadow.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const float a = std::clamp(cover[static_cast<std::size_t>(y) * w + x], 0.0f, 1.0f);
            line[x] = qRgba(0, 0, 0, static_cast<int>(std::lround(a * alpha * 255)));
        }
    }
    return shadow;
}

// Replaces `path` with `bytes` as a whole; `error` says which file failed.
bool writeFile(const QString& path, const QByteArray& bytes, QString* error) {
    QString why;
    if (!writeWholeFile(path, bytes, &why)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, why);
        return false;
    }
    return true;
}

// The icon set holds the 256, 512 and 1024-pixel pictures twice: each is
// drawn once.
class IconCache {
  public:
    const QByteArray& png(int n) {
        auto it = bytes_.find(n);
        if (it == bytes_.end()) {
            it = bytes_.emplace(n, AppIcon::png(n)).first;
        }
        return it->second;
    }

  private:
    std::map<int, QByteArray> bytes_;
};

bool writeIcon(IconCache& icons, const QString& path, int n, QString* error) {
    const QByteArray& bytes = icons.png(n);
    if (bytes.isEmpty()) {
        *error = QStringLiteral("cannot encode the %1-pixel icon for %2").arg(n).arg(path);
        return false;
    }
    return writeFile(path, bytes, error);
}

// A stroke width of whole pixels near `ideal`, odd or even like `span`, so a
// line centred in a span of that many pixels covers whole pixels.
double wholeWidth(double ideal, double span) {
    const bool odd = static_cast<long>(std::lround(span)) % 2 != 0;
    double w = 2 * std::round((ideal - (odd ? 1 : 0)) / 2) + (odd ? 1 : 0);
    return std::max(w, odd ? 1.0 : 2.0);
}

// The centre of a line `width` pixels wide moved to the nearest place where
// its edges fall on pixel boundaries.
double onPixels(double centre, double width) {
    return std::round(centre - width / 2) + width / 2;
}

// The tray image, drawn in device pixels. Its straight lines are widened or
// narrowed to whole pixels and moved by less than a pixel onto the pixel
// grid, and the mark in the left half keeps at least a pixel of air around
// it: at the 16 to 24 pixels of a tray a line of 1.44 pixels is a grey smear.
// The geometry is otherwise the design's.
void drawStatus(QPainter& p, const QSizeF& pixels, bool trusted) {
    const double kx = pixels.width() / 100;
    const double ky = pixels.height() / 100;
    const double k = std::min(kx, ky);

    const double frameW = wholeWidth(8 * k, std::min(pixels.width(), pixels.height()));
    const QRectF frame(QPointF(onPixels(6 * kx, frameW), onPixels(14 * ky, frameW)),
                       QPointF(onPixels(94 * kx, frameW), onPixels(86 * ky, frameW)));
    const double dividerX = onPixels(50 * kx, frameW);
    QPen pen(Qt::black, frameW, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedRect(frame, 12 * k));
    p.drawLine(QPointF(dividerX, frame.top()), QPointF(dividerX, frame.bottom()));

    // The inside of the left half: x 10 to 46, y 18 to 82 in the design. The
    // mark is centred across it.
    const double left = frame.left() + frameW / 2;
    const double right = dividerX - frameW / 2;
    const double top = frame.top() + frameW / 2;
    const double bottom = frame.bottom() - frameW / 2;
    const double centreX = (left + right) / 2;

    if (trusted) {
        // The upright inner edge on whole pixels, the block moved with it.
        const double cutW = std::max(1.0, std::round(4 * k));
        p.translate(onPixels(centreX, cutW), top);
        p.scale(kx, ky);
        p.translate(-28, -18);

        QPainterPath block;
        block.setFillRule(Qt::WindingFill);
        for (const auto& face : AppIcon::cubeFaces(28, 26, 13)) {
            block.addPath(facePath(face));
        }
        pen.setWidthF(8);
        p.setPen(pen);
        p.setBrush(Qt::black);
        p.drawPath(block);

        // Cut the inner edges out, so the faces read as separate.
        QPainterPath edges;
        edges.moveTo(15, 32.5);
        edges.lineTo(28, 39);
        edges.lineTo(41, 32.5);
        edges.moveTo(28, 39);
        edges.lineTo(28, 52);
        pen.setWidthF(cutW / kx);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.drawPath(edges);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        return;
    }

    // The exclamation mark: a bar from (28, 30) to (28, 56), 10 wide with
    // round ends, and a dot 12 across at (28, 70). From the top of the inside
    // down: 7 of air, the bar 36 long, 3 of air, the dot, 6 of air.
    const double barW = wholeWidth(10 * k, right - left);
    const double dot = barW < 4 ? barW : std::round(12 * k);
    const double s = (bottom - top) / 64;
    const double barTop = top + std::max(1.0, std::round(7 * s));
    const double dotBottom = bottom - std::max(1.0, std::round(6 * s));
    const double barBottom = dotBottom - dot - std::max(1.0, std::round(3 * s));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    if (barW < 4) {
        // Round ends of a pixel or two only blur: square them.
        p.drawRect(QRectF(centreX - barW / 2, barTop, barW, barBottom - barTop));
        p.drawRect(QRectF(centreX - dot / 2, dotBottom - dot, dot, dot));
    } else {
        pen.setWidthF(barW);
        p.setPen(pen);
        p.drawLine(QPointF(centreX, barTop + barW / 2), QPointF(centreX, barBottom - barW / 2));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(centreX - dot / 2, dotBottom - dot, dot, dot));
    }
}

}  // namespace

QColor AppIcon::color(std::uint32_t rgb) {
    return QColor::fromRgb(static_cast<int>((rgb >> 16) & 0xFF),
                           static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>(rgb & 0xFF));
}

std::array<AppIcon::Face, 3> AppIcon::cubeFaces(double x, double y, double s) {
    return {{
        {QPointF(x, y), QPointF(x + s, y + s / 2), QPointF(x, y + s), QPointF(x - s, y + s / 2)},
        {QPointF(x - s, y + s / 2), QPointF(x, y + s), QPointF(x, y + 2 * s),
         QPointF(x - s, y + 1.5 * s)},
        {QPointF(x + s, y + s / 2), QPointF(x, y + s), QPointF(x, y + 2 * s),
         QPointF(x + s, y + 1.5 * s)},
    }};
}

void AppIcon::drawApp(QPainter& p) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(roundedRect(QRectF(0, 0, 100, 100), 22.5), color(kBackground));

    p.fillPath(
        roundedRect(QRectF(kWindow.x(), kWindow.y(), kWindow.width() / 2, kWindow.height()), 6),
        color(kHalfFill));

    QPen pen(color(kOutline), 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.strokePath(roundedRect(kWindow, 7), pen);
    p.setPen(pen);
    p.drawLine(QPointF(kWindow.center().x(), kWindow.top()),
               QPointF(kWindow.center().x(), kWindow.bottom()));

    // Each face filled, then stroked, on its own: a later face's fill covers
    // half of the shared edge and its own stroke draws that edge again.
    pen.setColor(color(kBlockEdge));
    pen.setWidthF(4);
    p.setPen(pen);
    p.setBrush(color(kHalfFill));
    for (const auto& face : cubeFaces(34, 38, 12)) {
        p.drawPath(facePath(face));
    }
    p.restore();
}

QImage AppIcon::image(int n) {
    if (n <= 0) {
        return {};
    }
    QImage layer(n, n, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        const double drawn = kDrawnShare * n;
        const double margin = (n - drawn) * 0.5;
        p.translate(margin, margin);
        p.scale(drawn / 100, drawn / 100);
        drawApp(p);
    }
    // The icon casts its shadow as one shape, drawn beneath it.
    QImage icon = castShadow(layer, kShadowRise * n, kShadowBlur * n, kShadowAlpha);
    {
        QPainter p(&icon);
        p.drawImage(0, 0, layer);
    }
    icon.setColorSpace(QColorSpace::SRgb);
    return icon;
}

QByteArray AppIcon::png(int n) {
    const QImage icon = image(n);
    if (icon.isNull()) {
        return {};
    }
    QString ignored;
    return encodePng(icon.convertToFormat(QImage::Format_ARGB32), &ignored).value_or(QByteArray());
}

ExportResult AppIcon::writeIconset(const QString& dir) {
    // A directory that cannot be made shows up as the first file that cannot
    // be written, with the reason.
    QDir().mkpath(dir);

    ExportResult result;
    QString error;
    IconCache icons;
    for (const int n : {16, 32, 128, 256, 512}) {
        const QString base = dir + QStringLiteral("/icon_%1x%1").arg(n);
        if (!writeIcon(icons, base + QStringLiteral(".png"), n, &error) ||
            !writeIcon(icons, base + QStringLiteral("@2x.png"), 2 * n, &error)) {
            result.ok = false;
            result.messages << error;
            return result;
        }
    }
    // Literally beside the directory, through it.
    if (!writeIcon(icons, dir + QStringLiteral("/../icon_1024.png"), 1024, &error)) {
        result.messages << QStringLiteral("warning: ") + error;
    }
    return result;
}

TemplateImage AppIcon::menuImage(bool trusted) {
    return TemplateImage(
        QSizeF(18, 18),
        [trusted](QPainter& p, const QSizeF& pixels) { drawStatus(p, pixels, trusted); },
        trusted ? QStringLiteral("カドリナ") : QStringLiteral("カドリナ（許可が必要）"));
}

ExportResult AppIcon::preview(const QString& path) {
    QImage picture(420, 200, QImage::Format_ARGB32);
    picture.fill(Qt::white);
    {
        QPainter p(&picture);
        p.drawImage(QPointF(0, 0),
                    image(400).scaled(200, 200, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        p.drawImage(QPointF(215, 55), menuImage(true).render(QSize(90, 90)));
        p.drawImage(QPointF(320, 55), menuImage(false).render(QSize(90, 90)));
    }
    ExportResult result;
    QString error;
    const auto bytes = encodePng(picture, &error);
    if (!bytes) {
        result.ok = false;
        result.messages << QStringLiteral("cannot encode the preview for %1: %2").arg(path, error);
    } else if (!writeFile(path, *bytes, &error)) {
        result.ok = false;
        result.messages << error;
    }
    return result;
}

}  // namespace kadorina
