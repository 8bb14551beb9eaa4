#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "prefs/plist_value.h"

namespace kadorina {

// Containers nested deeper than this make a property list malformed: nothing
// this program stores comes near it, and it bounds the recursion.
inline constexpr int kMaxPlistDepth = 128;

// An XML or binary property list. Absent when `bytes` are not one.
std::optional<PlistValue> parsePlist(std::string_view bytes);

// The XML form of `value`. Absent when a string or key cannot be written as
// XML text (not UTF-8, or characters XML 1.0 forbids), rather than writing a
// file that would not read back.
std::optional<std::string> toXmlPlist(const PlistValue& value);

}  // namespace kadorina
