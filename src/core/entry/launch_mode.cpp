#include "entry/launch_mode.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace kadorina {

namespace {

// The element after the first `option`, when there is one.
std::optional<std::string> valueAfter(std::span<const std::string> args, std::string_view option) {
    const auto it = std::find(args.begin(), args.end(), option);
    if (it == args.end() || std::next(it) == args.end()) {
        return std::nullopt;
    }
    return *std::next(it);
}

}  // namespace

LaunchMode chooseLaunchMode(std::span<const std::string> args) {
    if (auto dir = valueAfter(args, "--icons")) {
        return {LaunchMode::icons, std::move(*dir)};
    }
    if (auto file = valueAfter(args, "--icon-preview")) {
        return {LaunchMode::iconPreview, std::move(*file)};
    }
    if (std::find(args.begin(), args.end(), "--selftest") != args.end()) {
        return {LaunchMode::selfTest, {}};
    }
    if (auto file = valueAfter(args, "--settings-png")) {
        return {LaunchMode::settingsPng, std::move(*file)};
    }
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
        return {LaunchMode::help, {}};
    }
    if (std::find(args.begin(), args.end(), "--version") != args.end()) {
        return {LaunchMode::version, {}};
    }
    return {};
}

std::string_view usageText() {
    return "Usage: kadorina [OPTION]\n"
           "Snaps the window you are working in to one of nine places on its screen with\n"
           "global shortcuts. With no option, runs in the system tray (needs an X11 display).\n"
           "\n"
           "  --icons DIR          write the icon set (16 to 1024 pixels) into DIR\n"
           "  --icon-preview FILE  write a picture of the application and tray icons\n"
           "  --selftest           run the built-in self-check; exit status 0 when every\n"
           "                       check passed\n"
           "  --settings-png FILE  write a picture of the settings window\n"
           "  --help               show this help and exit\n"
           "  --version            show the version and exit\n"
           "\n"
           "Shortcuts are shown as ⌃ Ctrl, ⌥ Alt, ⇧ Shift and ⌘ Super.\n";
}

std::string versionText() {
    return std::string("kadorina ") + KADORINA_VERSION + "\n";
}

bool needsDisplay(LaunchMode::Kind kind) {
    // The tray application needs a tray. The self-check shows nothing: it
    // reaches the X server through a connection of its own when there is one,
    // and still runs the checks that need none when there is not.
    return kind == LaunchMode::normal;
}

}  // namespace kadorina
