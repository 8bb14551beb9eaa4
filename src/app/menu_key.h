#pragma once

#include <QKeySequence>
#include <QString>
#include <optional>
#include <string_view>

#include "keys/key_combo.h"

namespace kadorina {

// A menu key equivalent (the key text and NSEventModifierFlags that
// KeyCombo::menuKey gives) as the Qt key sequence a menu item shows and
// answers to: command is Meta (the Super key), option Alt, control Ctrl. The
// key text is a character (a letter in lower case), one of AppKit's
// function-key characters (U+F700 and up: arrows, F1-F12, Home, End, Page
// Up/Down), or a space, tab or return. Empty for an empty or unknown key.
QKeySequence menuKeySequence(const KeyCombo::MenuKey& key);

// The text of a menu item with a key equivalent: the title, a tab, and the
// key as the settings window spells it (`KeyCombo::display`, "⌥⌘←"). QMenu
// draws what follows the tab in its key column as it stands; a QKeySequence
// would be restated in Qt's own words ("Meta+Alt+Left"). Without a key, the
// title alone.
QString menuItemText(std::string_view title, const std::optional<KeyCombo>& key);

}  // namespace kadorina
