#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <optional>

namespace kadorina {

// `image` as PNG bytes; absent, with Qt's reason in `error`, when it cannot
// be encoded.
std::optional<QByteArray> encodePng(const QImage& image, QString* error);

// Puts `bytes` at `path` as a whole.
//
// A new path, or a regular file (also through a symbolic link), is replaced
// atomically: a failed write leaves any earlier file untouched instead of a
// truncated one. Anything else that exists there is never replaced: a
// character device or a FIFO (or a link to one) is written to as it is, and
// one of this process's own descriptors named as /dev/stdout, /dev/stderr,
// /dev/fd/N or /proc/self/fd/N is written through that descriptor, whatever
// it leads to. A FIFO that nobody reads fails at once instead of waiting for
// a reader. A directory, a block device or a socket fails.
//
// On failure `error` gets the reason in words.
bool writeWholeFile(const QString& path, const QByteArray& bytes, QString* error);

}  // namespace kadorina
