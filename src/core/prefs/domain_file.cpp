#include "prefs/domain_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An exclusive flock(2) on a lock file that its holder removes before it lets
// go. Whoever opened the file before it was removed gets a lock on a file no
// longer in place; taking a lock therefore counts only when the file locked
// is still the one at the path, else it is tried again.
class DomainLock {
  public:
    static std::optional<DomainLock> acquire(const std::filesystem::path& path,
                                             std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        auto pause = std::chrono::milliseconds(1);
        while (true) {
            Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (fd.get() < 0) {
                return std::nullopt;
            }
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
                struct stat held {};
                struct stat named {};
                if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                    sameFile(held, named)) {
                    return DomainLock(fd.release(), path);
                }
            } else if (errno != EWOULDBLOCK && errno != EINTR) {
                return std::nullopt;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(16));
        }
    }
    DomainLock(DomainLock&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    DomainLock(const DomainLock&) = delete;
    DomainLock& operator=(const DomainLock&) = delete;
    DomainLock& operator=(DomainLock&&) = delete;
    ~DomainLock() {
        if (fd_ >= 0) {
            ::unlink(path_.c_str());  // while still held: see acquire
            ::close(fd_);
        }
    }

  private:
    DomainLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    std::filesystem::path path_;
};

std::optional<std::string> readFile(const std::filesystem::path& path, std::uintmax_t limit) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return readAll(fd.get(), limit);
}

void sayOnStandardError(const std::string& line) {
    std::fprintf(stderr, "kadorina: %s\n", line.c_str());
}

}  // namespace

DomainFile::DomainFile(std::filesystem::path directory, std::string domain, Say say)
    : directory_(std::move(directory)),
      domain_(std::move(domain)),
      path_(directory_ / (domain_ + ".plist")),
      lockPath_(directory_ / (domain_ + ".plist.lock")),
      say_(say ? std::move(say) : Say(sayOnStandardError)),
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

void DomainFile::refresh(bool force) {
    if (!valid_) {
        return;
    }
    const Identity now = currentIdentity();
    if (!force && seen_ && *seen_ == now) {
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

std::optional<std::filesystem::path> DomainFile::moveAside() {
    for (int n = 0; n < 1000; ++n) {
        auto bad = path_;
        bad += n == 0 ? ".bad" : ".bad." + std::to_string(n);
        // link() never replaces an existing file, unlike rename().
        if (::link(path_.c_str(), bad.c_str()) == 0) {
            return bad;
        }
        if (errno != EEXIST) {
            // Hard links may be refused (some file systems, a directory in
            // the way); fall back to a rename onto a name known to be free.
            struct stat st {};
            if (::lstat(bad.c_str(), &st) != 0 && errno == ENOENT &&
                ::rename(path_.c_str(), bad.c_str()) == 0) {
                return bad;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool DomainFile::update(const std::function<void(PlistDict&)>& change) {
    if (!valid_) {
        return false;
    }
    const auto changeCache = [&] {
        refresh();
        change(cached_);
        return false;
    };
    if (!makePrivateDirectories(directory_)) {
        return changeCache();
    }
    const auto lock = DomainLock::acquire(lockPath_, kLockWait);
    if (!lock) {
        return changeCache();
    }
    // Under the lock, whatever the cache believes: another writer may have
    // replaced the file within the resolution of its identity.
    refresh(true);
    PlistDict after = cached_;
    change(after);
    return writeLocked(cached_, std::move(after));
}

bool DomainFile::write(PlistDict dict) {
    return update([&dict](PlistDict& domain) { domain = std::move(dict); });
}

bool DomainFile::writeLocked(PlistDict before, PlistDict after) {
    cached_ = after;
    auto xml = toXmlPlist(PlistValue(after));
    std::vector<std::string> unwritable;
    if (!xml) {
        // Values that came from the file as they are (a binary list can hold
        // what XML cannot) are kept aside with the file; a value the caller
        // brought that cannot be written fails the write instead.
        for (auto it = after.begin(); it != after.end();) {
            if (toXmlPlist(it->second)) {
                ++it;
                continue;
            }
            const auto old = before.find(it->first);
            if (old == before.end() || !(old->second == it->second)) {
                return false;
            }
            unwritable.push_back(it->first);
            it = after.erase(it);
        }
        xml = toXmlPlist(PlistValue(after));
    }
    // A file over the read limit would be set aside as malformed when next
    // read, and everything in it lost with it.
    if (!xml || xml->size() > kMaxFileSize) {
        return false;
    }
    std::optional<std::filesystem::path> keptAs;
    if ((malformed_ || !unwritable.empty()) && seen_ && seen_->exists) {
        keptAs = moveAside();
        if (!keptAs) {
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
    if (!unwritable.empty()) {
        cached_ = after;
        std::string keys;
        for (const auto& key : unwritable) {
            keys += (keys.empty() ? "" : ", ") + key;
        }
        say_(path_.string() + " held values that cannot be written back (" + keys +
             "); they are left out of it from now on, and the file as it was is kept as " +
             keptAs->string());
    }
    // What is on disk now is what was meant: a write that the file system
    // took but lost or changed does not count as done.
    return readFile(path_, kMaxFileSize) == *xml;
}

bool DomainFile::remove() {
    if (!valid_) {
        return false;
    }
    cached_.clear();
    malformed_ = false;
    seen_.reset();
    // Without the lock (no directory, or a writer that will not finish) the
    // file is removed all the same: that is what was asked.
    const auto lock = DomainLock::acquire(lockPath_, kLockWait);
    return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
}

}  // namespace kadorina
