#pragma once

#include <filesystem>

namespace kadorina {

// The user's home directory: $HOME when it is set and not empty, else the
// password database's entry for this user; empty when neither names one.
std::filesystem::path homeDirectory();

}  // namespace kadorina
