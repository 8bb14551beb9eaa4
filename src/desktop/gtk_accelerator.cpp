/*
 * Reads GTK accelerator texts into a keysym plus carbon modifier bits, writes them back, and turns
 * them into a KeyCombo. Parsing asks no keymap: which key produces the keysym is left to the
 * resolver given to comboFor, and usKeyboardKeyCode can serve as one from a fixed table. A step
 * that fails returns an absent value or an empty text, so callers must test each result before the
 * next step.
 */
#include "gtk_accelerator.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "config_text.h"
#include "keys/modifiers.h"
#include "prefs/utf8.h"

namespace kadorina {

namespace {

using namespace config_text;

// Takes the name without its brackets, so <Primary> arrives as Primary and gives controlKey.
// Several names share a bit, so the spelling is lost here: <Mod4>a, parsed and written again,
// comes out as <Super>a.
std::optional<std::uint32_t> modifierBit(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 10> kNames = {{
        {"Super", carbon::cmdKey},
        {"Mod4", carbon::cmdKey},
        {"Alt", carbon::optionKey},
        {"Mod1", carbon::optionKey},
        {"Meta", carbon::optionKey},
        {"Control", carbon::controlKey},
        {"Ctrl", carbon::controlKey},
        {"Ctl", carbon::controlKey},
        {"Primary", carbon::controlKey},
        {"Shift", carbon::shiftKey},
    }};
    for (const auto& [n, bit] : kNames) {
        if (equalsIgnoringCase(n, name)) {
            return bit;
        }
    }
    return std::nullopt;
}

// US positions, as macOS numbers them (kVK_*).
constexpr std::pair<std::uint32_t, std::uint32_t> kUsKeys[] = {
    {XKB_KEY_a, 0x00},           {XKB_KEY_s, 0x01},          {XKB_KEY_d, 0x02},
    {XKB_KEY_f, 0x03},           {XKB_KEY_h, 0x04},          {XKB_KEY_g, 0x05},
    {XKB_KEY_z, 0x06},           {XKB_KEY_x, 0x07},          {XKB_KEY_c, 0x08},
    {XKB_KEY_v, 0x09},           {XKB_KEY_b, 0x0B},          {XKB_KEY_q, 0x0C},
    {XKB_KEY_w, 0x0D},           {XKB_KEY_e, 0x0E},          {XKB_KEY_r, 0x0F},
    {XKB_KEY_y, 0x10},           {XKB_KEY_t, 0x11},          {XKB_KEY_1, 0x12},
    {XKB_KEY_2, 0x13},           {XKB_KEY_3, 0x14},          {XKB_KEY_4, 0x15},
    {XKB_KEY_6, 0x16},           {XKB_KEY_5, 0x17},          {XKB_KEY_equal, 0x18},
    {XKB_KEY_9, 0x19},           {XKB_KEY_7, 0x1A},          {XKB_KEY_minus, 0x1B},
    {XKB_KEY_8, 0x1C},           {XKB_KEY_0, 0x1D},          {XKB_KEY_bracketright, 0x1E},
    {XKB_KEY_o, 0x1F},           {XKB_KEY_u, 0x20},          {XKB_KEY_bracketleft, 0x21},
    {XKB_KEY_i, 0x22},           {XKB_KEY_p, 0x23},          {XKB_KEY_Return, 0x24},
    {XKB_KEY_l, 0x25},           {XKB_KEY_j, 0x26},          {XKB_KEY_apostrophe, 0x27},
    {XKB_KEY_k, 0x28},           {XKB_KEY_semicolon, 0x29},  {XKB_KEY_backslash, 0x2A},
    {XKB_KEY_comma, 0x2B},       {XKB_KEY_slash, 0x2C},      {XKB_KEY_n, 0x2D},
    {XKB_KEY_m, 0x2E},           {XKB_KEY_period, 0x2F},     {XKB_KEY_Tab, 0x30},
    {XKB_KEY_space, 0x31},       {XKB_KEY_grave, 0x32},      {XKB_KEY_BackSpace, 0x33},
    {XKB_KEY_Escape, 0x35},      {XKB_KEY_KP_Decimal, 0x41}, {XKB_KEY_KP_Multiply, 0x43},
    {XKB_KEY_KP_Add, 0x45},      {XKB_KEY_KP_Divide, 0x4B},  {XKB_KEY_KP_Enter, 0x4C},
    {XKB_KEY_KP_Subtract, 0x4E}, {XKB_KEY_KP_Equal, 0x51},   {XKB_KEY_KP_0, 0x52},
    {XKB_KEY_KP_1, 0x53},        {XKB_KEY_KP_2, 0x54},       {XKB_KEY_KP_3, 0x55},
    {XKB_KEY_KP_4, 0x56},        {XKB_KEY_KP_5, 0x57},       {XKB_KEY_KP_6, 0x58},
    {XKB_KEY_KP_7, 0x59},        {XKB_KEY_KP_8, 0x5B},       {XKB_KEY_KP_9, 0x5C},
    {XKB_KEY_F5, 0x60},          {XKB_KEY_F6, 0x61},         {XKB_KEY_F7, 0x62},
    {XKB_KEY_F3, 0x63},          {XKB_KEY_F8, 0x64},         {XKB_KEY_F9, 0x65},
    {XKB_KEY_F11, 0x67},         {XKB_KEY_F13, 0x69},        {XKB_KEY_F14, 0x6B},
    {XKB_KEY_F10, 0x6D},         {XKB_KEY_F12, 0x6F},        {XKB_KEY_F15, 0x71},
    {XKB_KEY_Insert, 0x72},      {XKB_KEY_Home, 0x73},       {XKB_KEY_Page_Up, 0x74},
    {XKB_KEY_Delete, 0x75},      {XKB_KEY_F4, 0x76},         {XKB_KEY_End, 0x77},
    {XKB_KEY_F2, 0x78},          {XKB_KEY_Page_Down, 0x79},  {XKB_KEY_F1, 0x7A},
    {XKB_KEY_Left, 0x7B},        {XKB_KEY_Right, 0x7C},      {XKB_KEY_Down, 0x7D},
    {XKB_KEY_Up, 0x7E},          {XKB_KEY_F16, 0x6A},        {XKB_KEY_F17, 0x40},
    {XKB_KEY_F18, 0x4F},         {XKB_KEY_F19, 0x50},
};

// As the key is shown: its name or glyph, else the upper-cased character it
// types.
std::string keyText(std::uint32_t code, std::uint32_t keysym) {
    // The key code is looked up before the character, so a key listed by name keeps that name even
    // when it types something.
    if (const auto it = KeyCombo::named().find(code); it != KeyCombo::named().end()) {
        return it->second;
    }
    if (const auto it = KeyCombo::fKeys().find(code); it != KeyCombo::fKeys().end()) {
        return it->second;
    }
    // The result is 0 for a keysym that types nothing, and control characters lie below 0x20; both
    // end as a question mark. The keysym a gives 0x61, which is then shown as A.
    const char32_t c = xkb_keysym_to_utf32(keysym);
    if (c < 0x20) {
        return "?";
    }
    std::string typed;
    utf8::append(typed, c);
    if (auto upper = upperCased(typed)) {
        return *upper;
    }
    return typed;
}

}  // namespace

// Each round takes one bracketed modifier off the front, and what is left must be a keysym name:
// <Super><Alt>Left gathers cmdKey and optionKey, then looks up Left. One unknown modifier rejects
// the whole text, since dropping it would yield a different shortcut.
std::optional<GtkAccelerator> parseGtkAccelerator(std::string_view text) {
    GtkAccelerator out;
    while (!text.empty() && text.front() == '<') {
        const auto close = text.find('>');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const auto bit = modifierBit(text.substr(1, close - 1));
        if (!bit) {
            return std::nullopt;
        }
        out.mods |= *bit;
        text.remove_prefix(close + 1);
    }
    // Modifiers alone, such as <Super>, leave an empty rest and are rejected.
    if (text.empty() || text == "disabled") {
        return std::nullopt;
    }
    // xkbcommon wants a null-terminated string, which a string_view does not promise.
    const std::string name(text);
    xkb_keysym_t keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    // The exact spelling is tried first because keysym names can differ only in case; the looser
    // lookup then accepts left for Left.
    if (keysym == XKB_KEY_NoSymbol) {
        keysym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    }
    if (keysym == XKB_KEY_NoSymbol) {
        return std::nullopt;
    }
    // GTK keeps letters in lower case; "<Shift>A" and "<Shift>a" are one key.
    out.keysym = xkb_keysym_to_lower(keysym);
    return out;
}

std::optional<KeyCombo> comboFor(const GtkAccelerator& accelerator,
                                 const KeysymResolver& resolver) {
    // An empty std::function throws when called, so a missing resolver counts as a key not found.
    const auto code = resolver ? resolver(accelerator.keysym) : std::nullopt;
    // Tests for absence, not for zero: key code 0x00 is the A key.
    if (!code) {
        return std::nullopt;
    }
    return KeyCombo{*code, accelerator.mods, keyText(*code, accelerator.keysym)};
}

// Lower-cases first because the table holds only unshifted letters: XKB_KEY_A is found as
// XKB_KEY_a and gives 0x00.
std::optional<std::uint32_t> usKeyboardKeyCode(std::uint32_t keysym) {
    const std::uint32_t lower = xkb_keysym_to_lower(keysym);
    for (const auto& [sym, code] : kUsKeys) {
        if (sym == lower) {
            return code;
        }
    }
    return std::nullopt;
}

std::string gtkAcceleratorText(const GtkAccelerator& accelerator) {
    char name[64];
    // The name is fetched before any modifier is written, so a failed lookup gives an empty text
    // and not a bare row of modifiers.
    if (xkb_keysym_get_name(accelerator.keysym, name, sizeof name) <= 0) {
        return {};
    }
    std::string text;
    // The order is fixed, so the same bits give the same text: <Super><Shift>a comes back as
    // <Shift><Super>a.
    if ((accelerator.mods & carbon::shiftKey) != 0) {
        text += "<Shift>";
    }
    if ((accelerator.mods & carbon::controlKey) != 0) {
        text += "<Control>";
    }
    if ((accelerator.mods & carbon::optionKey) != 0) {
        text += "<Alt>";
    }
    if ((accelerator.mods & carbon::cmdKey) != 0) {
        text += "<Super>";
    }
    return text + name;
}

}  // namespace kadorina
