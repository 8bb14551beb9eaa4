// Any bytes as a stored shortcut: decoding never crashes, and a decoded value
// encodes and decodes to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keys/key_combo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto combo = kadorina::KeyCombo::fromJson(bytes);
    if (!combo) {
        return 0;
    }
    const auto json = combo->toJson();
    if (!json || kadorina::KeyCombo::fromJson(*json) != combo) {
        std::abort();
    }
    (void)combo->display();
    (void)combo->menuKey();
    return 0;
}
