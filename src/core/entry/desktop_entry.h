#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kadorina {

// The desktop entry that presents the program to the desktop: the one
// installed to share/applications, and the one the login item writes to
// $XDG_CONFIG_HOME/autostart. Both come from desktopEntry(), so the menu and
// the session start the same program under the same name and icon.
//
// freedesktop.org Desktop Entry format, sections "The Exec key" and "Possible
// value types", for the quoting rules below.
//
// Plain functions of their arguments: no state, safe on any thread.

// File name of the entry, which is also its desktop file id. The autostart
// copy carries the same name, so that it stands for the same application.
inline constexpr std::string_view kDesktopFileName = "kadorina.desktop";

// Icon theme name of the application icon (share/icons/hicolor/<size>/apps/).
inline constexpr std::string_view kIconName = "kadorina";

// The value of an Exec key that runs `argv` exactly: each element quoted when
// it holds a reserved character (inside the quotes `"`, `` ` ``, `$` and `\`
// get a backslash), every `%` doubled so that it is not read as a field code,
// and then the whole value escaped as a desktop entry string (`\` → `\\`, line
// feed → `\n`, tab → `\t`, carriage return → `\r`), which doubles the
// backslashes of the quoting once more.
//
// Nothing when `argv` cannot be written so that it comes back unchanged:
// it is empty, its first element (the program) is empty or holds a `%`, or
// an element is not UTF-8 or holds a control character other than tab, line
// feed and carriage return (NUL included). The program is refused with a `%`
// because GLib (GNOME, Xfce, Cinnamon and others launch and autostart through
// GDesktopAppInfo) looks up the program before it turns `%%` back into `%`,
// and so never finds it.
std::optional<std::string> desktopExecValue(std::span<const std::string> argv);

// The whole entry, ending in a line feed, with Exec running `program` with no
// arguments. The installed entry uses the bare name "kadorina"; the login
// item passes the absolute path of the running executable, so that a build
// that is not installed starts at login too. Nothing when `program` cannot be
// written (see desktopExecValue).
std::optional<std::string> desktopEntry(const std::string& program);

}  // namespace kadorina
