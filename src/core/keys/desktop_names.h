#pragma once

#include <string>
#include <string_view>

namespace kadorina {

// What the user reads for a desktop store's action: a fixed Japanese table,
// grouped by what the actions do. A store names its actions so that the
// table can find them: the last part after ':' or '/' is the action's own
// name in that store ("org.gnome.desktop.wm.keybindings:switch-to-workspace-left",
// "kwin/Switch Window Left", "xfwm4/left_workspace_key"), and an action of
// the user's own starts with "custom:".
//
// Anything the table does not know is "デスクトップ標準のショートカット".
std::string desktopActionName(std::string_view action);

inline constexpr std::string_view kUnknownDesktopActionName = "デスクトップ標準のショートカット";

}  // namespace kadorina
