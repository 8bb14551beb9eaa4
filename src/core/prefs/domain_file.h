#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "prefs/plist_value.h"

namespace kadorina {

// One preference domain kept as `<directory>/<domain>.plist`.
//
// Reads see this process's last write at once and another process's changes
// as soon as its file is in place: the file is re-read whenever its identity
// (inode, size, modification time) changes. Reads take no lock, so a reader
// never waits for a writer, alive or dead.
//
// Writes are read-modify-write under an advisory lock (flock(2) on
// `<domain>.plist.lock` beside the file, held only for the write and removed
// by its holder), so writers in any number of processes never lose each
// other's keys; a writer waits at most `kLockWait` for a live holder, and a
// dead holder's lock is released by the kernel. Each write is atomic
// (temporary file in the same directory, fsync, rename, directory fsync) and
// read back before it counts as done; the file is 0600, missing directories
// are created 0700.
//
// A malformed, unreadable or oversized file reads as an empty domain and is
// left alone until this domain is next written; then it is kept beside the
// new one as `<domain>.plist.bad` (or `.bad.1`, `.bad.2`, … when that name is
// taken), never overwritten. A file that reads well but holds values the XML
// form cannot carry (a binary list may hold control characters or dates past
// year 9999) is kept aside the same way when next written; the keys holding
// them are left out of the new file and named through `say`, so that the rest
// of the domain stays writable.
//
// A domain name that is empty, "." or "..", or holds '/' or NUL names no file,
// nor does a directory that is not absolute: it reads as empty and every
// write fails.
class DomainFile {
  public:
    // One line for the user about data kept aside.
    using Say = std::function<void(const std::string&)>;

    // `say` defaults to standard error.
    DomainFile(std::filesystem::path directory, std::string domain, Say say = {});

    const std::string& domain() const { return domain_; }
    const std::filesystem::path& path() const { return path_; }

    // The whole domain (empty when missing, malformed or unreadable).
    PlistDict read();

    // Changes the domain as it is on disk now: `change` is called once, under
    // the lock, with the domain read afresh, and what it leaves is written.
    // True when that is on disk and has been read back. When the file cannot
    // be written (the lock not had in time, no room, no permission, an XML
    // form over kMaxFileSize, a value `change` put in that XML cannot carry)
    // this returns false and leaves the file as it was; this object still
    // reads back the changed domain until the file on disk changes.
    bool update(const std::function<void(PlistDict&)>& change);

    // Replaces the whole domain; as `update`.
    bool write(PlistDict dict);

    // Deletes the file (under the lock). True when no file is left.
    bool remove();

    static bool isValidDomainName(std::string_view domain);

    // Files larger than this are not read (and count as malformed).
    static constexpr std::uintmax_t kMaxFileSize = 16u << 20;
    // How long a write waits for another writer to finish.
    static constexpr std::chrono::milliseconds kLockWait{5000};

  private:
    struct Identity {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t mtimeNs = 0;
        friend bool operator==(const Identity&, const Identity&) = default;
    };

    Identity currentIdentity() const;
    void refresh(bool force = false);
    std::optional<std::filesystem::path> moveAside();
    bool writeLocked(PlistDict before, PlistDict after);

    std::filesystem::path directory_;
    std::string domain_;
    std::filesystem::path path_;
    std::filesystem::path lockPath_;
    Say say_;
    bool valid_;
    std::optional<Identity> seen_;
    PlistDict cached_;
    bool malformed_ = false;
};

}  // namespace kadorina
