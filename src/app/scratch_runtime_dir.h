#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kadorina {

// A runtime directory for a one-shot mode run outside a login session (a
// build, a package check, a cron job).
//
// Qt looks into $XDG_RUNTIME_DIR as it starts (for a Wayland display's
// socket); when the variable is unset it says so on standard error and makes
// a directory of its own under /tmp that outlives the run. A mode that only
// draws pictures or writes files needs nothing of a session: with the
// variable unset or empty, it gets a private directory for as long as this
// object lives (made by mkdtemp(3) in the temporary directory: 0700 and the
// user's own, as XDG Base Directory asks of
// $XDG_RUNTIME_DIR), removed at the end with anything left in it. A variable
// that is set is left alone; so is everything when no directory can be made
// (Qt then falls back as it would have).
//
// Make it before the QGuiApplication, while the process has one thread (it
// sets an environment variable), and let it end after the application object.
class ScratchRuntimeDir {
  public:
    ScratchRuntimeDir() {
        const char* given = ::getenv("XDG_RUNTIME_DIR");
        if (given != nullptr && *given != '\0') {
            return;
        }
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) {
            base = "/tmp";
        }
        std::string name = (base / "kadorina-runtime-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            return;
        }
        dir_ = name;
        ::setenv("XDG_RUNTIME_DIR", name.c_str(), 1);
    }
    ~ScratchRuntimeDir() {
        if (!dir_.empty()) {
            ::unsetenv("XDG_RUNTIME_DIR");
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    ScratchRuntimeDir(const ScratchRuntimeDir&) = delete;
    ScratchRuntimeDir& operator=(const ScratchRuntimeDir&) = delete;

    // The directory made; empty when none was needed or none could be made.
    const std::filesystem::path& path() const { return dir_; }

  private:
    std::filesystem::path dir_;
};

}  // namespace kadorina
