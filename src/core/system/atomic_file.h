#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace kadorina {

// Replaces the file at `path` with `bytes` so that readers, and the file
// after a crash or power loss, see either the old file or the whole new one:
// a temporary file beside it is written, given `mode`, flushed to disk and
// renamed over `path`, and then the directory is flushed too so the rename
// itself lasts. The directory must exist.
//
// Returns the new file's status (its identity, size and modification time),
// or nothing when it could not be written; then `path` is as it was and no
// temporary file is left behind.
std::optional<struct stat> replaceFileAtomically(const std::filesystem::path& path,
                                                 std::string_view bytes, mode_t mode);

// Creates each missing directory of `dir` with mode 0700 (existing ones are
// left as they are). True when `dir` is a directory afterwards.
bool makePrivateDirectories(const std::filesystem::path& dir);

}  // namespace kadorina
