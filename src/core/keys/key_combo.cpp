/*
 * Converts a shortcut between its forms: a key event, the stored JSON, the text shown to the user
 * and a menu item's key equivalent. `from` and `fromJson` are the ways in, and each returns an
 * absent value instead of a partly filled combo; `display`, `menuKey` and `toJson` only read the
 * value. When a key event comes in, the key code decides before the text does: function and named
 * keys get their label from fixed tables, and only other keys use the typed character, upper-cased
 * through ICU and checked for control characters.
 */
#include "keys/key_combo.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "keys/modifiers.h"
#include "prefs/utf8.h"

namespace kadorina {

namespace {

// ICU indexes with a signed 32-bit integer, so a longer string is refused before the loop reads
// anything. `U8_NEXT` advances `i` itself and sets `c` negative on an ill-formed sequence; empty
// input is valid.
bool validUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    if (s.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return false;
    }
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(p, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

template <typename Map>
std::optional<std::string> caseMapped(std::string_view utf8, Map map) {
    // Checked up front because `fromUTF8` would quietly put U+FFFD in place of bad bytes and the
    // caller would never learn of it.
    if (!validUtf8(utf8)) {
        return std::nullopt;
    }
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    map(text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Menu key equivalents from AppKit's private-use function-key range.
constexpr std::array<std::pair<std::int64_t, char32_t>, 20> kMenuKeys = {{
    {122, 0xF704}, {120, 0xF705}, {99, 0xF706},  {118, 0xF707}, {96, 0xF708},
    {97, 0xF709},  {98, 0xF70A},  {100, 0xF70B}, {101, 0xF70C}, {109, 0xF70D},
    {103, 0xF70E}, {111, 0xF70F}, {126, 0xF700}, {125, 0xF701}, {123, 0xF702},
    {124, 0xF703}, {115, 0xF729}, {119, 0xF72B}, {116, 0xF72C}, {121, 0xF72D},
}};

// Reads a JSON number without the silent conversion of `get`, which would wrap a negative or cut
// off a fraction. The parser stores nonnegative integers as unsigned, so 4294967295 passes in the
// first branch and 4294967296 fails there. Strings, booleans and null fall through to the absent
// result.
std::optional<std::uint32_t> strictUInt32(const nlohmann::json& value) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n <= kMax ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(n))
                         : std::nullopt;
    }
    if (value.is_number_integer()) {  // signed: only a zero is in range ("-0")
        const auto n = value.get<std::int64_t>();
        return n == 0 ? std::optional<std::uint32_t>(0) : std::nullopt;
    }
    if (value.is_number_float()) {
        // 1.0 and 1e2 are whole numbers and decode like 1 and 100; 1.5 does not.
        const auto d = value.get<double>();
        // The range is tested before the cast, since converting a double outside the target's
        // range is undefined behaviour.
        if (d >= 0 && d <= static_cast<double>(kMax) &&
            d == static_cast<double>(static_cast<std::uint32_t>(d))) {
            return static_cast<std::uint32_t>(d);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> upperCased(std::string_view utf8) {
    return caseMapped(utf8, [](icu::UnicodeString& s) { s.toUpper(icu::Locale::getRoot()); });
}

std::optional<std::string> lowerCased(std::string_view utf8) {
    return caseMapped(utf8, [](icu::UnicodeString& s) { s.toLower(icu::Locale::getRoot()); });
}

bool containsControlCharacter(std::string_view utf8) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(p, i, length, c);
        if (c < 0) {
            return true;  // not text at all
        }
        const auto type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) {
            return true;
        }
    }
    return false;
}

const std::map<std::int64_t, std::string>& KeyCombo::fKeys() {
    static const std::map<std::int64_t, std::string> table = {
        {122, "F1"}, {120, "F2"}, {99, "F3"},  {118, "F4"},  {96, "F5"},   {97, "F6"},
        {98, "F7"},  {100, "F8"}, {101, "F9"}, {109, "F10"}, {103, "F11"}, {111, "F12"},
    };
    return table;
}

const std::map<std::int64_t, std::string>& KeyCombo::named() {
    static const std::map<std::int64_t, std::string> table = {
        {49, "Space"}, {36, "↩"},  {48, "⇥"},  {123, "←"}, {124, "→"}, {126, "↑"},
        {125, "↓"},    {115, "↖"}, {119, "↘"}, {116, "⇞"}, {121, "⇟"},
    };
    return table;
}

// With code 123, text `←` and mods 0x0900, the option bit 0x0800 and the command bit 0x0100 are
// set, giving `⌥⌘←`.
std::string KeyCombo::display() const {
    std::string out;
    if (mods & carbon::controlKey) {
        out += "⌃";
    }
    if (mods & carbon::optionKey) {
        out += "⌥";
    }
    if (mods & carbon::shiftKey) {
        out += "⇧";
    }
    if (mods & carbon::cmdKey) {
        out += "⌘";
    }
    return out + character;
}

KeyCombo::MenuKey KeyCombo::menuKey() const {
    MenuKey result;
    if (mods & carbon::controlKey) {
        result.flags |= event_flags::control;
    }
    if (mods & carbon::optionKey) {
        result.flags |= event_flags::option;
    }
    if (mods & carbon::shiftKey) {
        result.flags |= event_flags::shift;
    }
    if (mods & carbon::cmdKey) {
        result.flags |= event_flags::command;
    }
    // Arrows, paging keys and function keys must be caught here, because their `character` is a
    // display label such as `F1` or `←` that a menu would take literally.
    for (const auto& [menuCode, glyph] : kMenuKeys) {
        if (menuCode == code) {
            result.key.clear();
            utf8::append(result.key, glyph);
            return result;
        }
    }
    switch (code) {
        case 49:
            result.key = " ";
            break;
        case 48:
            result.key = "\t";
            break;
        case 36:
            result.key = "\r";
            break;
        default:
            // AppKit reads an upper-case key equivalent as one that includes Shift, so the stored
            // `C` becomes `c` and Shift comes from the flags alone. Text that is not valid UTF-8
            // is passed on unchanged.
            result.key = lowerCased(character).value_or(character);
            break;
    }
    return result;
}

std::optional<KeyCombo> KeyCombo::from(std::uint16_t code, std::uint64_t flags,
                                       std::optional<std::string_view> chars) {
    const auto& functionKeys = fKeys();
    const auto fKey = functionKeys.find(code);
    const bool isFunctionKey = fKey != functionKeys.end();
    constexpr auto kShortcutFlags =
        event_flags::command | event_flags::option | event_flags::control;
    if ((flags & kShortcutFlags) == 0 && !isFunctionKey) {
        return std::nullopt;  // shift alone never makes a shortcut
    }
    // Translated bit by bit because the two masks use different values. Caps Lock, the keypad bit
    // and other flags are dropped, so they cannot make equal shortcuts compare as different.
    std::uint32_t mods = 0;
    if (flags & event_flags::command) {
        mods |= carbon::cmdKey;
    }
    if (flags & event_flags::option) {
        mods |= carbon::optionKey;
    }
    if (flags & event_flags::control) {
        mods |= carbon::controlKey;
    }
    if (flags & event_flags::shift) {
        mods |= carbon::shiftKey;
    }
    std::string text;
    if (isFunctionKey) {
        // Taken by code and not from `chars`: Return types a carriage return, which the control
        // character check below would reject.
        text = fKey->second;
    } else if (const auto name = named().find(code); name != named().end()) {
        text = name->second;
    } else {
        // Missing text becomes empty and is refused below. Full case mapping may lengthen the
        // text, as `ß` becomes `SS`.
        auto upper = upperCased(chars.value_or(std::string_view{}));
        if (!upper) {
            return std::nullopt;
        }
        text = std::move(*upper);
    }
    if (text.empty() || containsControlCharacter(text)) {
        return std::nullopt;
    }
    return KeyCombo{code, mods, std::move(text)};
}

std::optional<std::string> KeyCombo::toJson() const {
    // `ordered_json` keeps the members in the order they are added, for example
    // {"code":123,"mods":2304,"char":"←"}.
    nlohmann::ordered_json json;
    json["code"] = code;
    json["mods"] = mods;
    json["char"] = character;
    try {
        return json.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // the text is not valid UTF-8
    }
}

std::optional<KeyCombo> KeyCombo::fromJson(std::string_view text) {
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        return std::nullopt;  // also covers discarded (malformed) input
    }
    const auto code = json.find("code");
    const auto mods = json.find("mods");
    const auto character = json.find("char");
    if (code == json.end() || mods == json.end() || character == json.end() ||
        !character->is_string()) {
        return std::nullopt;
    }
    const auto codeValue = strictUInt32(*code);
    const auto modsValue = strictUInt32(*mods);
    if (!codeValue || !modsValue) {
        return std::nullopt;
    }
    return KeyCombo{*codeValue, *modsValue, character->get<std::string>()};
}

}  // namespace kadorina
