#include "wayland_setup.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>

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

bool gnomeShellRuns() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return (desktop != nullptr &&
            std::string_view(desktop).find("GNOME") != std::string_view::npos) ||
           sessionBusNameHasOwner("org.gnome.Shell");
}

void openExtensionsApp(const char* uuid) {
    if (!QStandardPaths::findExecutable("gnome-extensions-app").isEmpty() &&
        QProcess::startDetached("gnome-extensions-app", {})) {
        return;
    }
    (void)QProcess::startDetached("gnome-extensions", {"enable", QString::fromUtf8(uuid)});
}

}  // namespace kadorina
