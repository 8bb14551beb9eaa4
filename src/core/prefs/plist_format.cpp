#include "prefs/plist_format.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>

namespace kadorina {

namespace {

// Seconds between 1970-01-01 and 2001-01-01.
constexpr std::int64_t kPlistEpochOffset = 978307200;

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct CharsFree {
    void operator()(char* p) const { std::free(p); }  // NOLINT: libplist allocates with malloc
};
using CharsPtr = std::unique_ptr<char, CharsFree>;

std::optional<PlistValue> fromNode(plist_t node, int depth) {
    if (node == nullptr || depth > kMaxPlistDepth) {
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return PlistValue(b != 0);
        }
        case PLIST_UINT: {
            // libplist keeps every integer as 64 bits without a sign; negative
            // values come back in two's complement.
            std::uint64_t n = 0;
            plist_get_uint_val(node, &n);
            return PlistValue(static_cast<std::int64_t>(n));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return PlistValue(d);
        }
        case PLIST_STRING: {
            // The pointer form: the copying accessor asserts on an embedded
            // NUL, which a crafted binary list can hold.
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return PlistValue(text ? std::string(text, length) : std::string());
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const auto* bytes =
                reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
            return PlistValue(bytes ? PlistData(bytes, bytes + length) : PlistData{});
        }
        case PLIST_DATE: {
            std::int32_t sec = 0;
            std::int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return PlistValue(PlistDate{static_cast<double>(sec) + usec / 1e6});
        }
        case PLIST_ARRAY: {
            PlistArray array;
            const auto n = plist_array_get_size(node);
            array.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                auto item = fromNode(plist_array_get_item(node, i), depth + 1);
                if (!item) {
                    return std::nullopt;
                }
                array.push_back(std::move(*item));
            }
            return PlistValue(std::move(array));
        }
        case PLIST_DICT: {
            PlistDict dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            std::unique_ptr<void, decltype(&std::free)> iter(it, &std::free);
            while (true) {
                char* rawKey = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &rawKey, &item);
                CharsPtr key(rawKey);
                if (item == nullptr) {
                    break;
                }
                auto value = fromNode(item, depth + 1);
                if (!value || !key) {
                    return std::nullopt;
                }
                dict.insert_or_assign(std::string(key.get()), std::move(*value));
            }
            return PlistValue(std::move(dict));
        }
        default:  // keys outside a dictionary, UIDs (keyed archives), none
            return std::nullopt;
    }
}

bool validXmlText(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0;
        std::size_t len = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        if (i + len > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;  // overlong, out of range or a surrogate
        }
        // XML 1.0 Char production.
        if ((cp < 0x20 && cp != 0x09 && cp != 0x0A && cp != 0x0D) || cp == 0xFFFE || cp == 0xFFFF) {
            return false;
        }
        i += len;
    }
    return true;
}

void appendEscaped(std::string& out, std::string_view s) {
    for (const char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                out += "&#13;";  // a raw CR would be normalised away on reading
                break;
            default:
                out += c;
        }
    }
}

void appendBase64(std::string& out, const PlistData& data) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (i + 1 == data.size()) {
        const std::uint32_t n = data[i] << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
}

bool appendDate(std::string& out, PlistDate date) {
    if (!std::isfinite(date.seconds) || std::fabs(date.seconds) > 1e13) {
        return false;
    }
    const auto unix = static_cast<std::time_t>(std::floor(date.seconds) + kPlistEpochOffset);
    std::tm tm{};
    if (gmtime_r(&unix, &tm) == nullptr) {
        return false;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out += buffer;
    return true;
}

void appendReal(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "nan";
    } else if (std::isinf(d)) {
        out += d > 0 ? "+infinity" : "-infinity";
    } else {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.17g", d);
        out += buffer;
    }
}

bool appendValue(std::string& out, const PlistValue& value, int depth) {
    if (depth > kMaxPlistDepth) {
        return false;
    }
    const std::string indent(static_cast<std::size_t>(depth), '\t');
    out += indent;
    switch (value.kind()) {
        case PlistValue::Kind::boolean:
            out += *value.asBool() ? "<true/>\n" : "<false/>\n";
            return true;
        case PlistValue::Kind::integer:
            out += "<integer>" + std::to_string(*value.asInteger()) + "</integer>\n";
            return true;
        case PlistValue::Kind::real:
            out += "<real>";
            appendReal(out, *value.asReal());
            out += "</real>\n";
            return true;
        case PlistValue::Kind::string:
            if (!validXmlText(*value.asString())) {
                return false;
            }
            out += "<string>";
            appendEscaped(out, *value.asString());
            out += "</string>\n";
            return true;
        case PlistValue::Kind::data:
            out += "<data>";
            appendBase64(out, *value.asData());
            out += "</data>\n";
            return true;
        case PlistValue::Kind::date:
            out += "<date>";
            if (!appendDate(out, *value.asDate())) {
                return false;
            }
            out += "</date>\n";
            return true;
        case PlistValue::Kind::array: {
            const auto& array = *value.asArray();
            if (array.empty()) {
                out += "<array/>\n";
                return true;
            }
            out += "<array>\n";
            for (const auto& item : array) {
                if (!appendValue(out, item, depth + 1)) {
                    return false;
                }
            }
            out += indent + "</array>\n";
            return true;
        }
        case PlistValue::Kind::dict: {
            const auto& dict = *value.asDict();
            if (dict.empty()) {
                out += "<dict/>\n";
                return true;
            }
            out += "<dict>\n";
            for (const auto& [key, item] : dict) {
                if (!validXmlText(key)) {
                    return false;
                }
                out += indent + "\t<key>";
                appendEscaped(out, key);
                out += "</key>\n";
                if (!appendValue(out, item, depth + 1)) {
                    return false;
                }
            }
            out += indent + "</dict>\n";
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<PlistValue> parsePlist(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    const PlistPtr owner(root);
    return fromNode(root, 0);
}

std::optional<std::string> toXmlPlist(const PlistValue& value) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    if (!appendValue(out, value, 0)) {
        return std::nullopt;
    }
    out += "</plist>\n";
    return out;
}

}  // namespace kadorina
