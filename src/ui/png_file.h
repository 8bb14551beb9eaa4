#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <optional>

namespace kadorina {

// `image` as PNG bytes; absent, with Qt's reason in `error`, when it cannot
// be encoded.
std::optional<QByteArray> encodePng(const QImage& image, QString* error);

// Replaces `path` with `bytes` as a whole: a failed write leaves any earlier
// file untouched instead of a truncated one. On failure `error` gets Qt's
// reason.
bool writeWholeFile(const QString& path, const QByteArray& bytes, QString* error);

}  // namespace kadorina
