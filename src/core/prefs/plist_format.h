#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "prefs/plist_value.h"

namespace kadorina {

// Containers nested deeper than this make a property list malformed: nothing
// this program stores comes near it, and it bounds the recursion.
inline constexpr int kMaxPlistDepth = 128;

// A list whose values, counted out in full, take more bytes than this is
// malformed; each value counts sizeof(PlistValue), a string or data its bytes
// as well (roughly the memory it takes once read). A binary list can use one
// object any number of times, so a small file could otherwise stand for a
// value too large to hold, compare or write out.
inline constexpr std::uint64_t kMaxPlistExpandedSize = 64u << 20;

// An XML or binary property list. Absent when `bytes` are not one.
std::optional<PlistValue> parsePlist(std::string_view bytes);

// The XML form of `value`. Absent when a string or key cannot be written as
// XML text (not UTF-8, or characters XML 1.0 forbids), rather than writing a
// file that would not read back.
std::optional<std::string> toXmlPlist(const PlistValue& value);

}  // namespace kadorina
