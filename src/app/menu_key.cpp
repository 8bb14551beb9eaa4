/*
 * Gives a menu item its key in two independent forms: a `QKeySequence` built from the key text and
 * modifier flags, and a label with the key spelled out after a tab. Neither function keeps state
 * or calls the other.
 */
#include "menu_key.h"

#include <QChar>
#include <QList>
#include <QString>
#include <array>
#include <utility>

#include "keys/modifiers.h"
#include "qt_text.h"

namespace kadorina {

namespace {

// AppKit's NS*FunctionKey characters and the keys they stand for.
constexpr std::array<std::pair<char32_t, Qt::Key>, 20> kFunctionKeys = {{
    {0xF700, Qt::Key_Up},     {0xF701, Qt::Key_Down},     {0xF702, Qt::Key_Left},
    {0xF703, Qt::Key_Right},  {0xF704, Qt::Key_F1},       {0xF705, Qt::Key_F2},
    {0xF706, Qt::Key_F3},     {0xF707, Qt::Key_F4},       {0xF708, Qt::Key_F5},
    {0xF709, Qt::Key_F6},     {0xF70A, Qt::Key_F7},       {0xF70B, Qt::Key_F8},
    {0xF70C, Qt::Key_F9},     {0xF70D, Qt::Key_F10},      {0xF70E, Qt::Key_F11},
    {0xF70F, Qt::Key_F12},    {0xF729, Qt::Key_Home},     {0xF72B, Qt::Key_End},
    {0xF72C, Qt::Key_PageUp}, {0xF72D, Qt::Key_PageDown},
}};

}  // namespace

// Counts whole code points, so a character that takes two UTF-16 units still passes as one. Empty
// text (0) and "ab" (2) both give an empty sequence.
QKeySequence menuKeySequence(const KeyCombo::MenuKey& key) {
    const QList<uint> scalars = QString::fromStdString(key.key).toUcs4();
    if (scalars.size() != 1) {
        return {};
    }
    const char32_t c = scalars.front();
    int qtKey = 0;
    // No glyph occurs twice in the table, so running on after a match can't change the result.
    // `qtKey` left at 0 means that nothing matched.
    for (const auto& [glyph, k] : kFunctionKeys) {
        if (glyph == c) {
            qtKey = k;
        }
    }
    if (qtKey == 0) {
        switch (c) {
            case U' ':
                qtKey = Qt::Key_Space;
                break;
            case U'\t':
                qtKey = Qt::Key_Tab;
                break;
            case U'\r':
                qtKey = Qt::Key_Return;
                break;
            default:
                // Refuses control characters, DEL and the function-key characters that the table
                // lacks: U+F702 became Left above, but U+F728 ends here.
                if (c < 0x20 || c == 0x7F || (c >= 0xF700 && c <= 0xF8FF)) {
                    return {};
                }
                // Qt names a character key by its upper-case code point.
                qtKey = static_cast<int>(QChar::toUpper(c));
        }
    }
    // Each flag is tested by itself, so they add up: command and option with U+F702 give
    // Meta+Alt+Left. Other bits in `flags` are ignored.
    Qt::KeyboardModifiers mods;
    if (key.flags & event_flags::command) {
        mods |= Qt::MetaModifier;
    }
    if (key.flags & event_flags::option) {
        mods |= Qt::AltModifier;
    }
    if (key.flags & event_flags::control) {
        mods |= Qt::ControlModifier;
    }
    if (key.flags & event_flags::shift) {
        mods |= Qt::ShiftModifier;
    }
    return QKeySequence(QKeyCombination(mods, static_cast<Qt::Key>(qtKey)));
}

QString menuItemText(std::string_view title, const std::optional<KeyCombo>& key) {
    QString text = toQString(title);
    if (key) {
        text += QLatin1Char('\t') + toQString(key->display());
    }
    return text;
}

}  // namespace kadorina
