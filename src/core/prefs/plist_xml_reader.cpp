/*
 * Turns the text of an XML property list into a PlistValue in one forward pass, and computes the
 * day numbers its dates need. The reader keeps a position that each step moves on: `openTag` takes
 * a start tag, `element` picks a reader by its name, and `dict` and `array` call `element` again
 * for what they hold. Other values have their text gathered first and then converted by static
 * functions. A failure at any depth is handed up through the callers, so `parseXmlPlist` gives a
 * complete value or nothing.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>

#include "prefs/plist_format.h"
#include "prefs/plist_readers.h"
#include "prefs/utf8.h"

namespace kadorina {

namespace {

bool isSpace(char c) {
    // The four blanks of XML; std::isspace would take more and depends on the locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Text made of blanks alone ends up empty, which the integer, real and date readers refuse.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// A recursive-descent reader for the XML property-list vocabulary: prolog,
// comments, processing instructions, DOCTYPE, CDATA, the five predefined
// entities and character references. Anything else is malformed.
class XmlReader {
  public:
    explicit XmlReader(std::string_view in) : in_(in) {}

    // Reads the whole input as one value, with or without a plist element around it. `pos_` is not
    // reset, so a reader serves for one call.
    std::optional<PlistValue> document() {
        // The UTF-8 byte order mark is three bytes long and would otherwise stand in the way of
        // the first `<`.
        if (in_.starts_with("\xEF\xBB\xBF")) {
            pos_ = 3;
        }
        if (!skipMisc()) {
            return std::nullopt;
        }
        Tag tag;
        if (!openTag(tag)) {
            return std::nullopt;
        }
        std::optional<PlistValue> value;
        if (tag.name == "plist") {
            // An empty plist element holds no value to return.
            if (tag.selfClosing) {
                return std::nullopt;
            }
            if (!skipMisc()) {
                return std::nullopt;
            }
            Tag inner;
            // A plist holds exactly one value: with none `openTag` meets the closing tag and
            // fails, with a second one `closeTag` does.
            if (!openTag(inner) || !(value = element(inner, 0)) || !skipMisc() ||
                !closeTag("plist")) {
                return std::nullopt;
            }
        } else if (!(value = element(tag, 0))) {  // a bare value is accepted too
            return std::nullopt;
        }
        // Blanks, comments and the like may follow the value; other text voids the whole document.
        if (!skipMisc() || pos_ != in_.size()) {
            return std::nullopt;
        }
        return value;
    }

  private:
    struct Tag {
        std::string_view name;
        bool selfClosing = false;
    };

    // Moves past `s` when it comes next and otherwise stays put, so callers can try one token
    // after another. `substr` throws for a position past the end, so each step must keep `pos_` at
    // most at the input's size.
    bool consume(std::string_view s) {
        if (in_.substr(pos_).starts_with(s)) {
            pos_ += s.size();
            return true;
        }
        return false;
    }

    // Ends up right behind the terminator; a missing one means an unclosed construct and leaves
    // `pos_` alone.
    bool skipPast(std::string_view terminator) {
        const auto at = in_.find(terminator, pos_);
        if (at == std::string_view::npos) {
            return false;
        }
        pos_ = at + terminator.size();
        return true;
    }

    void skipSpace() {
        while (pos_ < in_.size() && isSpace(in_[pos_])) {
            ++pos_;
        }
    }

    // Whitespace, comments, processing instructions and a DOCTYPE.
    bool skipMisc() {
        while (true) {
            skipSpace();
            if (consume("<!--")) {
                if (!skipPast("-->")) {
                    return false;
                }
            } else if (consume("<?")) {
                if (!skipPast("?>")) {
                    return false;
                }
            } else if (consume("<!DOCTYPE")) {
                // The part in square brackets may hold declarations with a `>` of their own, so
                // only a `>` outside the brackets ends the DOCTYPE.
                int brackets = 0;
                while (pos_ < in_.size() && (in_[pos_] != '>' || brackets > 0)) {
                    if (in_[pos_] == '[') {
                        ++brackets;
                    } else if (in_[pos_] == ']') {
                        --brackets;
                    } else if (in_[pos_] == '"' || in_[pos_] == '\'') {
                        // A quoted string is jumped over whole, since it may hold `>` or brackets.
                        // `pos_` lands on the closing quote and the step below passes it.
                        const auto end = in_.find(in_[pos_], pos_ + 1);
                        if (end == std::string_view::npos) {
                            return false;
                        }
                        pos_ = end;
                    }
                    ++pos_;
                }
                if (!consume(">")) {
                    return false;
                }
            } else {
                // Whatever comes next is not judged here; that is left to the tag or end-of-input
                // check the caller makes.
                return true;
            }
        }
    }

    // Reads a start tag up to and including its `>`. `tag` must be fresh, because `selfClosing` is
    // set here but not cleared. A refusal can leave `pos_` inside the tag, so callers give up then
    // instead of trying something else.
    bool openTag(Tag& tag) {
        if (!consume("<") || pos_ >= in_.size() || in_[pos_] == '/') {
            return false;
        }
        const auto start = pos_;
        // A slash ends the name too, so `<true/>` gives "true".
        while (pos_ < in_.size() && !isSpace(in_[pos_]) && in_[pos_] != '>' && in_[pos_] != '/') {
            ++pos_;
        }
        tag.name = in_.substr(start, pos_ - start);
        // Attributes (plist's version) carry nothing we need; quoted values
        // may hold '>' and '/'.
        while (pos_ < in_.size() && in_[pos_] != '>') {
            const char c = in_[pos_];
            if (c == '"' || c == '\'') {
                const auto end = in_.find(c, pos_ + 1);
                if (end == std::string_view::npos) {
                    return false;
                }
                pos_ = end + 1;
            } else if (c == '/') {
                // A slash outside quotes must end the tag, with at most blanks before the `>`.
                ++pos_;
                skipSpace();
                if (pos_ >= in_.size() || in_[pos_] != '>') {
                    return false;
                }
                tag.selfClosing = true;
            } else {
                ++pos_;
            }
        }
        return !tag.name.empty() && consume(">");
    }

    // Nothing is consumed unless `</` comes next, which lets `dict` and `array` try this before
    // `openTag`. A longer name that merely begins with `name` fails at the `>`.
    bool closeTag(std::string_view name) {
        if (!consume("</") || !consume(name)) {
            return false;
        }
        skipSpace();
        return consume(">");
    }

    // Character data up to the closing tag of `name`, entities resolved.
    std::optional<std::string> text(const Tag& tag) {
        std::string out;
        // `<string/>` reads as the empty string, and `<key/>` as an empty key.
        if (tag.selfClosing) {
            return out;
        }
        while (pos_ < in_.size()) {
            const char c = in_[pos_];
            if (c == '<') {
                if (consume("<![CDATA[")) {
                    const auto end = in_.find("]]>", pos_);
                    if (end == std::string_view::npos) {
                        return std::nullopt;
                    }
                    // Taken as it stands apart from line ends: `&` and `<` are plain characters in
                    // here.
                    appendNormalisingLineEnds(out, in_.substr(pos_, end - pos_));
                    pos_ = end + 3;
                } else if (consume("<!--")) {
                    if (!skipPast("-->")) {
                        return std::nullopt;
                    }
                } else if (closeTag(tag.name)) {
                    // One check over the gathered text covers plain bytes, CDATA and entities
                    // alike.
                    return utf8::isXmlText(out) ? std::optional(std::move(out)) : std::nullopt;
                } else {
                    // A child element or a foreign closing tag has no place inside text.
                    return std::nullopt;
                }
            } else if (c == '&') {
                if (!entity(out)) {
                    return std::nullopt;
                }
            } else if (c == '\r') {
                // XML line-end normalisation: CR LF and a lone CR read as LF.
                out += '\n';
                ++pos_;
                consume("\n");
            } else {
                out += c;
                ++pos_;
            }
        }
        // The input ended before the closing tag.
        return std::nullopt;
    }

    // Line-end normalisation applies inside CDATA sections too.
    static void appendNormalisingLineEnds(std::string& out, std::string_view s) {
        // For example, a CR LF b CR c becomes a LF b LF c.
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\r') {
                out += '\n';
                if (i + 1 < s.size() && s[i + 1] == '\n') {
                    ++i;
                }
            } else {
                out += s[i];
            }
        }
    }

    // Expects `pos_` on the `&`, appends the character the reference stands for and moves past the
    // `;`.
    bool entity(std::string& out) {
        const auto end = in_.find(';', pos_);
        // The limit keeps a stray `&` from pairing with a far-off `;`. The highest code point
        // fits: in `&#1114111;` and `&#x10FFFF;` the `;` is 9 bytes after the `&`, which leaves
        // room for a few leading zeros.
        if (end == std::string_view::npos || end - pos_ > 12) {
            return false;
        }
        const auto name = in_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "amp") {
            out += '&';
        } else if (name == "quot") {
            out += '"';
        } else if (name == "apos") {
            out += '\'';
        } else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const auto digits = name.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            const auto [p, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // All of the digits must be used up, so `&#65;` and `&#x41;` give A, while `&#65x;`
            // fails. A number beyond 32 bits fails through `ec`.
            if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
                !utf8::isXmlChar(cp)) {
                return false;
            }
            utf8::append(out, cp);
        } else {
            return false;
        }
        return true;
    }

    // Reads the rest of an element whose start tag is already consumed, through its closing tag.
    std::optional<PlistValue> element(const Tag& tag, int depth) {
        // Bounds the recursion through `dict` and `array`, so deep nesting is refused before it
        // can use up the stack. The outermost value has depth 0, and one at kMaxPlistDepth itself
        // is still read.
        if (depth > kMaxPlistDepth) {
            return std::nullopt;
        }
        const auto name = tag.name;
        if (name == "true" || name == "false") {
            // `<true></true>` is taken like `<true/>`; a comment may stand between the tags, but
            // text may not.
            if (!tag.selfClosing) {
                if (!skipMisc() || !closeTag(name)) {
                    return std::nullopt;
                }
            }
            return PlistValue(name == "true");
        }
        if (name == "dict") {
            return dict(tag, depth);
        }
        if (name == "array") {
            return array(tag, depth);
        }
        // Every other name goes through here, an unknown one being refused at the end.
        auto content = text(tag);
        if (!content) {
            return std::nullopt;
        }
        // A string keeps its blanks. Numbers and dates are trimmed, and `data` skips blanks
        // wherever they stand.
        if (name == "string") {
            return PlistValue(std::move(*content));
        }
        if (name == "integer") {
            return integer(trim(*content));
        }
        if (name == "real") {
            return real(trim(*content));
        }
        if (name == "data") {
            return data(*content);
        }
        if (name == "date") {
            return date(trim(*content));
        }
        return std::nullopt;
    }

    std::optional<PlistValue> dict(const Tag& tag, int depth) {
        PlistDict out;
        if (tag.selfClosing) {
            return PlistValue(std::move(out));
        }
        while (true) {
            if (!skipMisc()) {
                return std::nullopt;
            }
            // Tried before each key, so the dictionary can end only after a complete pair, and
            // `<dict></dict>` gives an empty one.
            if (closeTag("dict")) {
                return PlistValue(std::move(out));
            }
            Tag keyTag;
            if (!openTag(keyTag) || keyTag.name != "key") {
                return std::nullopt;
            }
            auto key = text(keyTag);
            Tag valueTag;
            if (!key || !skipMisc() || !openTag(valueTag)) {
                return std::nullopt;
            }
            // One level deeper, which is what the limit in `element` counts.
            auto value = element(valueTag, depth + 1);
            if (!value) {
                return std::nullopt;
            }
            // A key that occurs twice keeps its last value.
            out.insert_or_assign(std::move(*key), std::move(*value));
        }
    }

    std::optional<PlistValue> array(const Tag& tag, int depth) {
        PlistArray out;
        if (tag.selfClosing) {
            return PlistValue(std::move(out));
        }
        while (true) {
            if (!skipMisc()) {
                return std::nullopt;
            }
            if (closeTag("array")) {
                return PlistValue(std::move(out));
            }
            Tag itemTag;
            if (!openTag(itemTag)) {
                return std::nullopt;
            }
            auto value = element(itemTag, depth + 1);
            if (!value) {
                return std::nullopt;
            }
            out.push_back(std::move(*value));
        }
    }

    // Reads the digits as an unsigned magnitude and applies the sign afterwards, because the
    // lowest 64-bit value has no positive counterpart.
    static std::optional<PlistValue> integer(std::string_view s) {
        const bool negative = s.starts_with('-');
        if (negative || s.starts_with('+')) {
            s.remove_prefix(1);
        }
        int base = 10;
        // The sign is off by now, so "-0x10" is read as -16.
        if (s.starts_with("0x") || s.starts_with("0X")) {
            base = 16;
            s.remove_prefix(2);
        }
        std::uint64_t magnitude = 0;
        const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
        // Left-over text fails, as in "12a", and so does "0x" with no digits. The unsigned
        // from_chars takes no minus, so "--5" fails as well.
        if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
            return std::nullopt;
        }
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (negative) {
            // kMax + 1 is 9223372036854775808, the magnitude of the lowest value. It does not fit
            // the signed type before negation, so that value is named directly.
            if (magnitude > kMax + 1) {
                return std::nullopt;
            }
            return PlistValue(magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(magnitude));
        }
        if (magnitude > kMax) {
            return std::nullopt;
        }
        return PlistValue(static_cast<std::int64_t>(magnitude));
    }

    static std::optional<PlistValue> real(std::string_view s) {
        // The lower-case copy serves only to match the special words; the number itself is read
        // from `s`.
        std::string lower;
        for (const char c : s) {
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        if (lower == "nan") {
            return PlistValue(std::numeric_limits<double>::quiet_NaN());
        }
        if (lower == "inf" || lower == "infinity" || lower == "+inf" || lower == "+infinity") {
            return PlistValue(std::numeric_limits<double>::infinity());
        }
        if (lower == "-inf" || lower == "-infinity") {
            return PlistValue(-std::numeric_limits<double>::infinity());
        }
        // from_chars does not accept a leading plus.
        if (s.starts_with('+')) {
            s.remove_prefix(1);
        }
        double d = 0;
        const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        // Out of range is let through, since the text is then well-formed and only its size is the
        // trouble: "1e999" becomes infinity and "1e-999" zero.
        if (s.empty() || p != s.data() + s.size() ||
            (ec != std::errc() && ec != std::errc::result_out_of_range)) {
            return std::nullopt;
        }
        if (ec == std::errc::result_out_of_range) {
            // from_chars leaves `d` alone here; read it as strtod would, an
            // overflow as infinity and an underflow as zero, keeping the sign.
            const bool negative = s.starts_with('-');
            d = decimalOrder(negative ? s.substr(1) : s) > 0
                    ? std::numeric_limits<double>::infinity()
                    : 0.0;
            // Negating also marks a zero, so "-1e-999" becomes negative zero.
            if (negative) {
                d = -d;
            }
        }
        return PlistValue(d);
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // For unsigned decimal text that from_chars accepted (digits, an optional
    // fraction, an optional exponent), the n with 10^(n-1) <= value < 10^n,
    // saturated; nonzero values only. Positive exactly when the value is at
    // least 1, which is all it takes to tell overflow from underflow.
    static std::int64_t decimalOrder(std::string_view s) {
        // Three examples: "250" gives 3, "0.05" gives -1, and "0.05e3", which is 50, gives -1 + 3
        // = 2.
        std::int64_t order = 0;
        bool significant = false;
        std::size_t i = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            // Leading zeros do not count, so "007" has order 1.
            significant = significant || s[i] != '0';
            order += significant ? 1 : 0;
        }
        if (i < s.size() && s[i] == '.') {
            for (++i; i < s.size() && isDigit(s[i]); ++i) {
                significant = significant || s[i] != '0';
                // Each zero between the point and the first significant digit lowers the order by
                // one; later digits change nothing.
                order -= significant ? 0 : 1;
            }
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            auto exponent = s.substr(i + 1);
            const bool negative = exponent.starts_with('-');
            if (negative || exponent.starts_with('+')) {
                exponent.remove_prefix(1);
            }
            std::int64_t e = 0;
            if (std::from_chars(exponent.data(), exponent.data() + exponent.size(), e).ec !=
                std::errc()) {
                // An exponent beyond 64 bits outweighs any mantissa text.
                return negative ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
            }
            // Capping the exponent at half the range leaves room to add the digit count without
            // signed overflow.
            const auto bound = std::numeric_limits<std::int64_t>::max() / 2;
            order += negative ? -std::min(e, bound) : std::min(e, bound);
        }
        return order;
    }

    // Decodes base64 by gathering six bits per character and putting out a byte as soon as eight
    // are there. "TWFu" gives 77 after the W, 97 after the F and 110 after the u.
    static std::optional<PlistValue> data(std::string_view s) {
        PlistData out;
        std::uint32_t buffer = 0;
        int bits = 0;
        bool padding = false;
        for (const char c : s) {
            int v = -1;
            if (c >= 'A' && c <= 'Z') {
                v = c - 'A';
            } else if (c >= 'a' && c <= 'z') {
                v = c - 'a' + 26;
            } else if (c >= '0' && c <= '9') {
                v = c - '0' + 52;
            } else if (c == '+') {
                v = 62;
            } else if (c == '/') {
                v = 63;
            } else if (c == '=') {
                // Padding is only noted, so that a later digit can be refused; its length is not
                // checked.
                padding = true;
                continue;
            } else if (isSpace(c)) {
                continue;
            } else {
                return std::nullopt;
            }
            if (padding) {
                return std::nullopt;  // data after padding
            }
            buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                // Bits already put out stay in the buffer until they are shifted off its top, and
                // the mask keeps them out of this byte.
                out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
            }
        }
        // Fewer than eight left-over bits are dropped and padding is optional: "TQ" and "TQ=="
        // both give the single byte 77.
        return PlistValue(std::move(out));
    }

    // YYYY-MM-DDTHH:MM:SSZ, in UTC.
    static std::optional<PlistValue> date(std::string_view s) {
        // Each round reads one number and the separator that must follow it, the last being the Z.
        int fields[6] = {};
        const char separators[] = {'-', '-', 'T', ':', ':', 'Z'};
        std::size_t i = 0;
        for (int f = 0; f < 6; ++f) {
            const auto start = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                ++i;
            }
            const auto digits = s.substr(start, i - start);
            // At most four digits keep each field well inside an int. Shorter fields pass too, so
            // "2001-1-2T3:4:5Z" is read.
            if (digits.empty() || digits.size() > 4 ||
                std::from_chars(digits.data(), digits.data() + digits.size(), fields[f]).ec !=
                    std::errc() ||
                i >= s.size() || s[i] != separators[f]) {
                return std::nullopt;
            }
            ++i;
        }
        const auto [year, month, day, hour, minute, second] =
            std::tuple(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]);
        // Year 0 and earlier have no four-digit form the writer could give back.
        if (i != s.size() || year < 1 || month < 1 || month > 12 || day < 1 || day > 31 ||
            hour > 23 || minute > 59 || second > 60) {
            return std::nullopt;
        }
        const auto days =
            daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
        // 2001-01-02T00:00:10Z is day 11324, thus 978393610 seconds from 1970 and 86410 from the
        // property-list epoch. A second of 60 runs over into the next minute.
        const double unix =
            static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
        return PlistValue(PlistDate{unix - kPlistEpochOffset});
    }

    std::string_view in_;
    std::size_t pos_ = 0;
};

}  // namespace

// Counts in years that begin on 1 March, so January and February belong to the year before and a
// leap day comes last. The month must be 1 to 12 and the day at least 1, since the arithmetic is
// unsigned.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Howard Hinnant's days_from_civil.
    year -= month <= 2;
    // An era is 400 years, after which the calendar repeats. Division truncates towards zero, so a
    // negative year is lowered by 399 first to round down.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    // Day of the year counted from 1 March, which is 0; 1 January is (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 moves the zero to 1970-01-01. For 2001-01-01 the shifted
    // year is 2000, so the era is 5, `doe` is 306, and 730485 + 306 - 719468 = 11323.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<PlistValue> parseXmlPlist(std::string_view bytes) {
    // Text and data are copied into the value, so `bytes` need only last for this call.
    return XmlReader(bytes).document();
}

}  // namespace kadorina
