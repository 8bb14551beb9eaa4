#pragma once

#include <filesystem>

namespace kadorina {

// The user's home directory: $HOME when it is an absolute path, else the
// password database's entry for this user when that is; empty when neither
// names one. A relative home would put files wherever the program was
// started.
std::filesystem::path homeDirectory();

}  // namespace kadorina
