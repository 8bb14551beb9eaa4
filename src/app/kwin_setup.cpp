#include "kwin_setup.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop_detection.h"
#include "placement/side.h"

namespace kadorina {

bool waylandSession() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (wayland != nullptr && *wayland != '\0') ||
           (type != nullptr && std::string_view(type) == "wayland");
}

bool kwinRuns() {
    return sessionBusNameHasOwner("org.kde.KWin");
}

KWinBridge::Options kwinOptions() {
    KWinBridge::Options options;
    // WAYLAND_DISPLAY is found in XDG_RUNTIME_DIR, so a Wayland session has
    // one: a directory of this user's alone, where KWin reads the script.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') {
        // One program per display (the single-instance lock), so one file
        // per display, written afresh by each start: a crashed run leaves
        // none behind.
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        std::string display = wayland != nullptr ? wayland : "";
        std::replace(display.begin(), display.end(), '/', '_');
        options.scriptFile = std::filesystem::path(runtime) / ("kadorina-kwin-" + display + ".js");
    }
    // kglobalaccel's names of the shortcuts, stable across versions: KWin
    // keeps them, with their keys, in kglobalshortcutsrc.
    constexpr std::array<std::string_view, 9> kNames = {"left",     "top",        "right",
                                                        "maximize", "center",     "topLeft",
                                                        "topRight", "bottomLeft", "bottomRight"};
    for (const Side side : kAllSides) {
        options.actions.push_back({side.rawValue(),
                                   "kadorina-" + std::string(kNames.at(side.rawValue() - 1)),
                                   std::string(side.title())});
    }
    options.snapshotAction = {0, "kadorina-snapshot", "カドリナ"};
    return options;
}

}  // namespace kadorina
