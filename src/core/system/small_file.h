#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace kadorina {

// The whole content of a small regular file at `path` (symbolic links
// followed), for files that a user or another program may have put there.
//
// Anything that is not a regular file is refused without reading, and
// without waiting: a FIFO would block the open until a writer came, and a
// device or a link to one (/dev/zero) may never end. Files larger than
// `limit` bytes are refused as well, also when they grow while being read.
// The descriptor is close-on-exec, so a child started meanwhile never holds
// it.
//
// Absent when the file is missing or refused; then `why` (when given) gets a
// short reason in words ("not a regular file (a FIFO)", "larger than 65536
// bytes", or the system's error), suitable after the path in a message.
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path,
                                                std::size_t limit, std::string* why = nullptr);

}  // namespace kadorina
