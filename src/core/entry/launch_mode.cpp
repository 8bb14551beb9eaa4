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
    return {};
}

bool needsDisplay(LaunchMode::Kind kind) {
    // The tray application needs a tray. The self-check shows nothing: it
    // reaches the X server through a connection of its own when there is one,
    // and still runs the checks that need none when there is not.
    return kind == LaunchMode::normal;
}

}  // namespace kadorina
