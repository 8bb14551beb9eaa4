/*
 * Resolves the home directory in two steps, returning the first result that starts with '/'.
 */
#include "system/home_directory.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace kadorina {

std::filesystem::path homeDirectory() {
    if (const char* env = std::getenv("HOME"); env != nullptr && *env == '/') {
        return env;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // A user without an entry gives 0 with found null, so both are tested.
    if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

}  // namespace kadorina
