#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kadorina {

// What the process was asked to do. The one-shot modes do their work and end
// the process; `normal` runs the tray application.
struct LaunchMode {
    enum Kind {
        normal,
        icons,        // "--icons DIR": write the icon set into DIR
        iconPreview,  // "--icon-preview FILE": write the preview picture
        selfTest,     // "--selftest": run the self-check
        settingsPng,  // "--settings-png FILE": write a picture of the settings window
        help,         // "--help": print the usage
        version,      // "--version": print the version
    };

    Kind kind = normal;
    // The element after the option, for the modes that take one; empty otherwise.
    std::string argument;

    friend bool operator==(const LaunchMode&, const LaunchMode&) = default;
};

// Chooses the mode from the process's arguments, the program path at index 0
// included. Options are matched by exact equality against every element, in
// the order "--icons", "--icon-preview", "--selftest", "--settings-png",
// "--help", "--version"; the first that applies wins. For an option that
// takes an argument the first occurrence counts, and when it is the last
// element it is ignored.
LaunchMode chooseLaunchMode(std::span<const std::string> args);

// What "--help" prints, ending in a newline.
std::string_view usageText();
// What "--version" prints: the program's name and version, and a newline.
std::string versionText();

// Whether Qt needs the display for the mode. The others run on Qt's
// offscreen platform, so they work on a machine without one.
bool needsDisplay(LaunchMode::Kind kind);

}  // namespace kadorina
