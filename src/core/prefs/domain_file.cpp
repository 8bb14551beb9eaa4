#include "prefs/domain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "prefs/plist_format.h"
#include "system/atomic_file.h"

namespace kadorina {

namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

std::optional<std::string> readAll(int fd, std::uintmax_t limit) {
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > limit) {
            return std::nullopt;
        }
    }
}

// Creates each missing directory of `dir` with mode 0700.
bool makeDirectories(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DomainFile::DomainFile(std::filesystem::path directory, std::string domain)
    : directory_(std::move(directory)),
      domain_(std::move(domain)),
      path_(directory_ / (domain_ + ".plist")),
      valid_(isValidDomainName(domain_) && directory_.is_absolute()) {}

bool DomainFile::isValidDomainName(std::string_view domain) {
    return !domain.empty() && domain != "." && domain != ".." &&
           domain.find('/') == std::string_view::npos &&
           domain.find('\0') == std::string_view::npos;
}

DomainFile::Identity DomainFile::currentIdentity() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        return {};
    }
    return {true, st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void DomainFile::refresh() {
    if (!valid_) {
        return;
    }
    const Identity now = currentIdentity();
    if (seen_ && *seen_ == now) {
        return;
    }
    seen_ = now;
    cached_.clear();
    malformed_ = false;
    if (!now.exists) {
        return;
    }
    // O_NONBLOCK: a FIFO in the file's place must not hang the reader.
    const Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) {
        malformed_ = true;
        return;
    }
    const auto bytes = readAll(fd.get(), kMaxFileSize);
    const auto value = bytes ? parsePlist(*bytes) : std::nullopt;
    if (value && value->asDict()) {
        cached_ = *value->asDict();
    } else {
        // An empty file holds nothing worth keeping aside.
        malformed_ = !(bytes && bytes->empty());
    }
}

PlistDict DomainFile::read() {
    refresh();
    return cached_;
}

bool DomainFile::moveMalformedAside() {
    for (int n = 0; n < 1000; ++n) {
        auto bad = path_;
        bad += n == 0 ? ".bad" : ".bad." + std::to_string(n);
        // link() never replaces an existing file, unlike rename().
        if (::link(path_.c_str(), bad.c_str()) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            // Hard links may be refused (some file systems, a directory in
            // the way); fall back to a rename onto a name known to be free.
            struct stat st {};
            if (::lstat(bad.c_str(), &st) != 0 && errno == ENOENT &&
                ::rename(path_.c_str(), bad.c_str()) == 0) {
                return true;
            }
            return false;
        }
    }
    return false;
}

bool DomainFile::write(PlistDict dict) {
    if (!valid_) {
        return false;
    }
    refresh();
    cached_ = std::move(dict);
    const auto xml = toXmlPlist(PlistValue(cached_));
    // A file over the read limit would be set aside as malformed when next
    // read, and everything in it lost with it.
    if (!xml || xml->size() > kMaxFileSize || !makeDirectories(directory_)) {
        return false;
    }
    if (malformed_ && seen_ && seen_->exists) {
        if (!moveMalformedAside()) {
            return false;
        }
    }
    const auto st = replaceFileAtomically(path_, *xml, 0600);
    if (!st) {
        return false;
    }
    malformed_ = false;
    seen_ = Identity{
        true, st->st_dev, st->st_ino, st->st_size,
        static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec};
    return true;
}

bool DomainFile::remove() {
    if (!valid_) {
        return false;
    }
    cached_.clear();
    malformed_ = false;
    seen_.reset();
    return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
}

}  // namespace kadorina
