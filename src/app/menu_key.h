#pragma once

#include <QKeySequence>

#include "keys/key_combo.h"

namespace kadorina {

// A menu key equivalent (the key text and NSEventModifierFlags that
// KeyCombo::menuKey gives) as the Qt key sequence a menu item shows and
// answers to: command is Meta (the Super key), option Alt, control Ctrl. The
// key text is a character (a letter in lower case), one of AppKit's
// function-key characters (U+F700 and up: arrows, F1-F12, Home, End, Page
// Up/Down), or a space, tab or return. Empty for an empty or unknown key.
QKeySequence menuKeySequence(const KeyCombo::MenuKey& key);

}  // namespace kadorina
