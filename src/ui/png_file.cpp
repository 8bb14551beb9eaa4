#include "png_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QSaveFile>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

namespace kadorina {

namespace {

QString errnoText(int e) {
    return QString::fromStdString(std::system_category().message(e));
}

// The descriptor a path names by number: /dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N. Reopening one of those would start at the
// beginning of what it leads to, and replacing it would replace the file the
// caller's shell opened for it.
std::optional<int> ownDescriptor(std::string_view path) {
    if (path == "/dev/stdout") {
        return STDOUT_FILENO;
    }
    if (path == "/dev/stderr") {
        return STDERR_FILENO;
    }
    for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (path.starts_with(prefix)) {
            const std::string_view number = path.substr(prefix.size());
            int fd = -1;
            const auto [end, err] =
                std::from_chars(number.data(), number.data() + number.size(), fd);
            if (err == std::errc() && end == number.data() + number.size() && fd >= 0) {
                return fd;
            }
        }
    }
    return std::nullopt;
}

// Writes everything to `fd`, waiting for room when it does not block.
bool writeAll(int fd, const QByteArray& bytes, QString* error) {
    const char* data = bytes.constData();
    auto left = static_cast<std::size_t>(bytes.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                (void)::poll(&p, 1, -1);
                continue;
            }
            *error = errnoText(errno);
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// What cannot hold a picture: never opened, never replaced.
std::optional<QString> unwritableKind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return errnoText(EISDIR);
    }
    if (S_ISBLK(mode)) {
        return QStringLiteral("it is a block device, which a picture would overwrite");
    }
    if (S_ISSOCK(mode)) {
        return QStringLiteral("it is a socket");
    }
    return std::nullopt;
}

enum class InPlace { written, failed, regularAfterAll };

// Writes into an existing FIFO or character device without replacing it.
InPlace writeInPlace(const QByteArray& native, const QByteArray& bytes, QString* error) {
    // Without O_NONBLOCK, opening a FIFO for writing waits until a reader
    // comes; with it, the open fails with ENXIO when there is none (fifo(7)).
    const int fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        struct stat st {};
        *error = e == ENXIO && ::stat(native.constData(), &st) == 0 && S_ISFIFO(st.st_mode)
                     ? QStringLiteral("nothing is reading from the FIFO")
                     : errnoText(e);
        return InPlace::failed;
    }
    struct stat st {};
    InPlace outcome = InPlace::failed;
    if (::fstat(fd, &st) != 0) {
        *error = errnoText(errno);
    } else if (S_ISREG(st.st_mode)) {
        // Put there since the look before the open: replaced as a file.
        outcome = InPlace::regularAfterAll;
    } else if (const auto why = unwritableKind(st.st_mode)) {
        *error = *why;
    } else {
        // A reader is there now: from here on a slow one is waited for, as
        // any writer to a pipe does.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) {
            (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        }
        outcome = writeAll(fd, bytes, error) ? InPlace::written : InPlace::failed;
    }
    if (::close(fd) != 0 && outcome == InPlace::written) {
        *error = errnoText(errno);
        outcome = InPlace::failed;
    }
    return outcome;
}

bool replaceFile(const QString& path, const QByteArray& bytes, QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

}  // namespace

std::optional<QByteArray> encodePng(const QImage& image, QString* error) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (image.isNull() || !writer.write(image)) {
        *error = image.isNull() ? QStringLiteral("the picture is empty") : writer.errorString();
        return std::nullopt;
    }
    return bytes;
}

bool writeWholeFile(const QString& path, const QByteArray& bytes, QString* error) {
    const QByteArray native = QFile::encodeName(path);
    if (const auto fd = ownDescriptor(native.toStdString())) {
        struct stat st {};
        if (::fstat(*fd, &st) != 0) {
            *error = errnoText(errno);
            return false;
        }
        if (const auto why = unwritableKind(st.st_mode)) {
            *error = *why;
            return false;
        }
        return writeAll(*fd, bytes, error);
    }
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || S_ISREG(st.st_mode)) {
        return replaceFile(path, bytes, error);
    }
    if (const auto why = unwritableKind(st.st_mode)) {
        *error = *why;
        return false;
    }
    switch (writeInPlace(native, bytes, error)) {
        case InPlace::written:
            return true;
        case InPlace::failed:
            return false;
        case InPlace::regularAfterAll:
            break;
    }
    return replaceFile(path, bytes, error);
}

}  // namespace kadorina
