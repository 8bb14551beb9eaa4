#pragma once

#include <optional>
#include <string_view>

#include "prefs/plist_value.h"

namespace kadorina {

// Keys of named preference domains of the current user on any host (the
// symbolic hot key table lives in one).
//
// Contract: `copyValue` returns what the last `setValue` of that key in that
// domain stored, at once, in this process; nothing when absent. `setValue`
// with no value removes the key. `synchronize` makes the domain's changes
// persistent and says whether they are. Nothing throws. Main thread only.
class PreferenceDomain {
  public:
    virtual ~PreferenceDomain() = default;

    virtual std::optional<PlistValue> copyValue(std::string_view key, std::string_view domain) = 0;
    virtual void setValue(std::string_view key, const std::optional<PlistValue>& value,
                          std::string_view domain) = 0;
    virtual bool synchronize(std::string_view domain) = 0;
};

}  // namespace kadorina
