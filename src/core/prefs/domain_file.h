#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "prefs/plist_value.h"

namespace kadorina {

// One preference domain kept as `<directory>/<domain>.plist`.
//
// Reads see this process's last write at once and another process's changes
// as soon as its file is in place: the file is re-read whenever its identity
// (inode, size, modification time) changes. Writes are atomic (temporary file
// in the same directory, fsync, rename), the file 0600, missing directories
// created 0700. A malformed, unreadable or oversized file reads as an empty
// domain and is left alone until this domain is next written; then it is kept
// beside the new one as `<domain>.plist.bad` (or `.bad.1`, `.bad.2`, … when
// that name is taken), never overwritten.
//
// A domain name that is empty, "." or "..", or holds '/' or NUL names no file,
// nor does a directory that is not absolute: it reads as empty and every
// write fails.
class DomainFile {
  public:
    DomainFile(std::filesystem::path directory, std::string domain);

    const std::string& domain() const { return domain_; }
    const std::filesystem::path& path() const { return path_; }

    // The whole domain (empty when missing, malformed or unreadable).
    PlistDict read();

    // Replaces the whole domain. When the file cannot be written (also when
    // its XML form would be over kMaxFileSize, or cannot hold a value) this
    // returns false and leaves the file as it was; this object still reads
    // back `dict` until the file on disk changes.
    bool write(PlistDict dict);

    // Deletes the file. True when no file is left.
    bool remove();

    static bool isValidDomainName(std::string_view domain);

    // Files larger than this are not read (and count as malformed).
    static constexpr std::uintmax_t kMaxFileSize = 16u << 20;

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
    void refresh();
    bool moveMalformedAside();

    std::filesystem::path directory_;
    std::string domain_;
    std::filesystem::path path_;
    bool valid_;
    std::optional<Identity> seen_;
    PlistDict cached_;
    bool malformed_ = false;
};

}  // namespace kadorina
