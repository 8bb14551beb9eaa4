#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "prefs/plist_value.h"

namespace kadorina {

// Seconds from 1970-01-01 to 2001-01-01, the property-list epoch.
inline constexpr std::int64_t kPlistEpochOffset = 978307200;

// The two property-list encodings. Each answers nothing for input that is not
// a well-formed list of its kind, nests deeper than kMaxPlistDepth, holds text
// that is not Unicode, or holds values this program has no kind for (null,
// UIDs, sets, integers beyond 64 bits).
std::optional<PlistValue> parseXmlPlist(std::string_view bytes);
std::optional<PlistValue> parseBinaryPlist(std::string_view bytes);

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);

}  // namespace kadorina
