// Any bytes as a preference file: parsing never crashes, and whatever parses
// and can be written reads back as what was written (XML dates keep whole
// seconds, so the written form, not the first value, is the fixed point).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "prefs/plist_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto value = kadorina::parsePlist(bytes);
    if (!value) {
        return 0;
    }
    if (const auto xml = kadorina::toXmlPlist(*value)) {
        const auto again = kadorina::parsePlist(*xml);
        if (!again || kadorina::toXmlPlist(*again) != xml) {
            std::abort();
        }
    }
    return 0;
}
