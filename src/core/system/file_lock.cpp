/*
 * Takes an exclusive flock by polling and ties it to an object's lifetime. acquire owns the
 * descriptor until it builds that object, so each failing path after the open closes it first. The
 * destructor's close then ends the lock.
 */
#include "system/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace kadorina {

namespace {

void tell(std::string* why, std::string text) {
    if (why != nullptr) {
        *why = std::move(text);
    }
}

}  // namespace

std::unique_ptr<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                            std::chrono::milliseconds wait, std::string* why) {
    // Close-on-exec matters for the lock too: a started program that inherited the descriptor
    // would keep it held after this object is gone.
    const int fd = ::open(path.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        tell(why, path.string() + ": " + std::system_category().message(errno));
        return nullptr;
    }
    struct stat st {};
    // Looks at the opened file rather than the path, which may name another file by now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        tell(why, path.string() + " is not a regular file of this user");
        return nullptr;
    }
    // flock has no timeout of its own: try, and try again a little later.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return std::unique_ptr<FileLock>(new FileLock(fd));
        }
        // Saved at once, since later calls may change errno.
        const int e = errno;
        if (e == EINTR) {
            continue;
        }
        // The deadline is tested only after a failed try, so a wait of zero still gets one
        // attempt.
        if (e != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            tell(why, e == EWOULDBLOCK ? "another process held " + path.string() + " for " +
                                             std::to_string(wait.count()) + " ms"
                                       : path.string() + ": " + std::system_category().message(e));
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

FileLock::~FileLock() {
    ::close(fd_);  // releases the lock
}

}  // namespace kadorina
