/*
 * Compares property-list values by content, looking through the shared pointers to arrays and
 * dictionaries, which would otherwise compare by address.
 */
#include "prefs/plist_value.h"

namespace kadorina {

bool operator==(const PlistValue& a, const PlistValue& b) {
    if (a.kind() != b.kind()) {
        return false;
    }
    if (const auto* x = a.asArray()) {
        return *x == *b.asArray();
    }
    if (const auto* x = a.asDict()) {
        return *x == *b.asDict();
    }
    return a.v_ == b.v_;
}

}  // namespace kadorina
