/*
 * Replaces files through a temporary one and creates private directory chains. Each step of a
 * replacement runs only if the ones before it succeeded. A failure between creating the temporary
 * file and renaming it removes it again.
 */
#include "system/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kadorina {

namespace {

// write may take only part of the bytes: 4 of 10 leaves 6 for the next round.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void syncDirectory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

bool makePrivateDirectories(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        // EEXIST also covers a non-directory of that name; the stat at the end catches that for
        // dir itself.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<struct stat> replaceFileAtomically(const std::filesystem::path& path,
                                                 std::string_view bytes, mode_t mode) {
    std::string temp = path.string() + ".XXXXXX";
    // Close-on-exec, so that a child started meanwhile cannot hold it open.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    bool ok =
        ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0 && ::fstat(fd, &st) == 0;
    // close stands first so that it runs even when ok is already false.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return std::nullopt;
    }
    std::filesystem::path dir = path.parent_path();
    // A bare file name has an empty parent path, which open would refuse.
    syncDirectory(dir.empty() ? std::filesystem::path(".") : dir);
    return st;
}

}  // namespace kadorina
