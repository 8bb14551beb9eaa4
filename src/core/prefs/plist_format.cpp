/*
 * Renders a property list value as XML text, and hands incoming bytes to the binary or XML reader.
 * Writing is one recursive walk: toXmlPlist lays down the header, appendValue descends through
 * arrays and dicts, and the small append helpers format the leaves. All of them add to the same
 * string, so a failure deep in the tree leaves partial text behind. The false result travels up
 * through each level, and toXmlPlist then drops the string.
 */
#include "prefs/plist_format.h"

#include "prefs/plist_readers.h"
#include "prefs/utf8.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace kadorina {

namespace {

// Works byte by byte, which is sound for UTF-8: bytes of a multi-byte character are all 0x80 or
// above and match none of the cases. Control characters pass through unchanged, so callers check
// isXmlText first.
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
    // The bound is written as i + 2 < size because size - 2 would wrap around for empty data.
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One byte left over gives two digits and two pads: 0x4D becomes n = 0x4D0000, digits 19 and
    // 16, so "TQ==".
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
    // The range test must come before the cast below, since converting a NaN, an infinity or an
    // out-of-range double to an integer is undefined.
    if (!std::isfinite(date.seconds) || std::fabs(date.seconds) > 1e13) {
        return false;
    }
    // Fractions are dropped towards the past: -0.5 becomes -1, where a plain cast would give 0, a
    // second later.
    const auto unix = static_cast<std::time_t>(std::floor(date.seconds) + kPlistEpochOffset);
    std::tm tm{};
    // The XML form has four-digit years only.
    if (gmtime_r(&unix, &tm) == nullptr || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) {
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
        // Seventeen significant digits are enough for any double to read back exactly; 0.1 is
        // written as 0.10000000000000001.
        std::snprintf(buffer, sizeof buffer, "%.17g", d);
        out += buffer;
    }
}

// On false, `out` may end in an unclosed element and must not be used.
bool appendValue(std::string& out, const PlistValue& value, int depth) {
    // The top value has depth 0, so a scalar inside 128 containers is written and one inside 129
    // is refused, the same limit the binary reader applies.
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
            if (!utf8::isXmlText(*value.asString())) {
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
                // One unwritable key fails the whole value; nothing is skipped here.
                if (!utf8::isXmlText(key)) {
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
    // Tests less than the full "bplist00" so that a binary list of another version is refused by
    // the binary reader rather than tried as XML.
    if (bytes.starts_with("bplist")) {
        return parseBinaryPlist(bytes);
    }
    return parseXmlPlist(bytes);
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
