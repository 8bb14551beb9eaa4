#include "system/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace kadorina {

namespace {

void tell(std::string* why, std::string text) {
    if (why != nullptr) {
        *why = std::move(text);
    }
}

std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "of an unknown kind";
}

// Refuses what is not a regular file or is larger than `limit`.
bool acceptable(const struct stat& st, std::size_t limit, std::string* why) {
    if (!S_ISREG(st.st_mode)) {
        tell(why, "not a regular file (" + kindOf(st.st_mode) + ")");
        return false;
    }
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) {
        tell(why, "larger than " + std::to_string(limit) + " bytes");
        return false;
    }
    return true;
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path,
                                                std::size_t limit, std::string* why) {
    // A look before the open as well: opening a device can act on it (a tape
    // rewinds, a modem line is raised), so one is never opened at all.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        tell(why, std::system_category().message(errno));
        return std::nullopt;
    }
    if (!acceptable(st, limit, why)) {
        return std::nullopt;
    }
    // The file may have been swapped since; what counts is what was opened.
    // O_NONBLOCK keeps a FIFO put there meanwhile from blocking the open.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        tell(why, std::system_category().message(errno));
        return std::nullopt;
    }
    if (::fstat(fd.get(), &st) != 0) {
        tell(why, std::system_category().message(errno));
        return std::nullopt;
    }
    if (!acceptable(st, limit, why)) {
        return std::nullopt;
    }
    std::string text;
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == text.size()) {
            if (text.size() > limit) {
                tell(why, "larger than " + std::to_string(limit) + " bytes");
                return std::nullopt;
            }
            text.resize(std::min(text.size() * 2, limit + 1));
        }
        const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            tell(why, std::system_category().message(errno));
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    if (have > limit) {
        tell(why, "larger than " + std::to_string(limit) + " bytes");
        return std::nullopt;
    }
    text.resize(have);
    return text;
}

}  // namespace kadorina
