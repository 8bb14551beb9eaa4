/*
 * Turns the action names that desktop environments and window managers use for their shortcuts
 * into Japanese text for the user. A lookup tests the `custom:` prefix on the whole string, then
 * cuts off everything up to the last ':' or '/', and compares the rest with the left column of a
 * constant table. Rows that share a meaning repeat the same text, so stores with different
 * vocabularies read alike. There is no state and no failure result: a name without a row gets the
 * general text from the header.
 */
#include "keys/desktop_names.h"

#include <array>
#include <utility>

namespace kadorina {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// GSettings keys (GNOME, Flashback, Budgie, Cinnamon, MATE), kglobalaccel
// actions of KWin, xfwm4's action names, the actions of openbox (with
// GoToDesktop's and SendToDesktop's direction, and openbox 3.4's older
// names) and fluxbox, and i3's whole commands, side by side where they mean
// the same thing.
constexpr std::array kNames = {
    // Workspaces.
    Row{"switch-to-workspace-left", "左のワークスペースに移動"},
    Row{"left_workspace_key", "左のワークスペースに移動"},
    Row{"Switch One Desktop to the Left", "左のワークスペースに移動"},
    Row{"GoToDesktopLeft", "左のワークスペースに移動"},
    Row{"DesktopLeft", "左のワークスペースに移動"},
    Row{"PrevWorkspace", "左のワークスペースに移動"},
    Row{"LeftWorkspace", "左のワークスペースに移動"},
    Row{"switch-to-workspace-right", "右のワークスペースに移動"},
    Row{"right_workspace_key", "右のワークスペースに移動"},
    Row{"Switch One Desktop to the Right", "右のワークスペースに移動"},
    Row{"GoToDesktopRight", "右のワークスペースに移動"},
    Row{"DesktopRight", "右のワークスペースに移動"},
    Row{"NextWorkspace", "右のワークスペースに移動"},
    Row{"RightWorkspace", "右のワークスペースに移動"},
    Row{"switch-to-workspace-up", "上のワークスペースに移動"},
    Row{"up_workspace_key", "上のワークスペースに移動"},
    Row{"Switch One Desktop Up", "上のワークスペースに移動"},
    Row{"GoToDesktopUp", "上のワークスペースに移動"},
    Row{"DesktopUp", "上のワークスペースに移動"},
    Row{"switch-to-workspace-down", "下のワークスペースに移動"},
    Row{"down_workspace_key", "下のワークスペースに移動"},
    Row{"Switch One Desktop Down", "下のワークスペースに移動"},
    Row{"GoToDesktopDown", "下のワークスペースに移動"},
    Row{"DesktopDown", "下のワークスペースに移動"},
    Row{"move-to-workspace-left", "ウインドウを左のワークスペースへ移動"},
    Row{"move_window_left_workspace_key", "ウインドウを左のワークスペースへ移動"},
    Row{"Window One Desktop to the Left", "ウインドウを左のワークスペースへ移動"},
    Row{"SendToDesktopLeft", "ウインドウを左のワークスペースへ移動"},
    Row{"SendToPrevWorkspace", "ウインドウを左のワークスペースへ移動"},
    Row{"TakeToPrevWorkspace", "ウインドウを左のワークスペースへ移動"},
    Row{"move-to-workspace-right", "ウインドウを右のワークスペースへ移動"},
    Row{"move_window_right_workspace_key", "ウインドウを右のワークスペースへ移動"},
    Row{"Window One Desktop to the Right", "ウインドウを右のワークスペースへ移動"},
    Row{"SendToDesktopRight", "ウインドウを右のワークスペースへ移動"},
    Row{"SendToNextWorkspace", "ウインドウを右のワークスペースへ移動"},
    Row{"TakeToNextWorkspace", "ウインドウを右のワークスペースへ移動"},
    Row{"move-to-workspace-up", "ウインドウを上のワークスペースへ移動"},
    Row{"move_window_up_workspace_key", "ウインドウを上のワークスペースへ移動"},
    Row{"SendToDesktopUp", "ウインドウを上のワークスペースへ移動"},
    Row{"move-to-workspace-down", "ウインドウを下のワークスペースへ移動"},
    Row{"move_window_down_workspace_key", "ウインドウを下のワークスペースへ移動"},
    Row{"SendToDesktopDown", "ウインドウを下のワークスペースへ移動"},
    // Switching windows.
    Row{"Switch Window Left", "左のウインドウに切り替え"},
    Row{"Switch Window Right", "右のウインドウに切り替え"},
    Row{"Switch Window Up", "上のウインドウに切り替え"},
    Row{"Switch Window Down", "下のウインドウに切り替え"},
    Row{"focus left", "左のウインドウに切り替え"},
    Row{"focus right", "右のウインドウに切り替え"},
    Row{"focus up", "上のウインドウに切り替え"},
    Row{"focus down", "下のウインドウに切り替え"},
    // Overview.
    Row{"shift-overview-up", "アクティビティ画面を上へ"},
    Row{"shift-overview-down", "アクティビティ画面を下へ"},
    Row{"toggle-overview", "アクティビティ画面"},
    Row{"toggle-application-view", "アプリケーション一覧"},
    // Window placement.
    Row{"toggle-maximized", "最大化の切り替え"},
    Row{"ToggleMaximize", "最大化の切り替え"},
    Row{"maximize", "最大化"},
    Row{"unmaximize", "最大化を解除"},
    Row{"toggle-tiled-left", "左半分に並べる"},
    Row{"toggle-tiled-right", "右半分に並べる"},
    Row{"Window Quick Tile Left", "左半分に並べる"},
    Row{"Window Quick Tile Right", "右半分に並べる"},
    Row{"Window Quick Tile Top", "上半分に並べる"},
    Row{"Window Quick Tile Bottom", "下半分に並べる"},
    Row{"Window Maximize", "最大化"},
    Row{"Maximize", "最大化"},
    Row{"maximize_window_key", "最大化"},
    Row{"tile_left_key", "左半分に並べる"},
    Row{"tile_right_key", "右半分に並べる"},
    // Session.
    Row{"logout", "ログアウト"},
    Row{"screensaver", "画面をロック"},
    Row{"terminal", "端末を開く"},
};

}  // namespace

// Matching is by exact bytes, case included, which is why `maximize` and `Maximize` each have a
// row. An empty action has no separator and equals no key, so it ends in the general text too.
std::string desktopActionName(std::string_view action) {
    // This test has to come before the cut: `custom:logout` would otherwise lose its prefix, match
    // the `logout` row and be shown as the desktop's own logout action.
    if (action.starts_with("custom:")) {
        return "カスタムショートカット";
    }
    // `find_last_of` takes the two characters as a set, so whichever stands later wins; dots do
    // not cut. In `kwin/Switch Window Left` the slash is at index 4 and the name starts at 5. A
    // separator at the very end leaves an empty name, which `substr` allows and no row matches.
    const auto cut = action.find_last_of(":/");
    // An action without a separator is looked up whole, as with i3's `focus left`.
    const std::string_view own = cut == std::string_view::npos ? action : action.substr(cut + 1);
    for (const auto& [key, name] : kNames) {
        if (key == own) {
            return std::string(name);
        }
    }
    return std::string(kUnknownDesktopActionName);
}

}  // namespace kadorina
