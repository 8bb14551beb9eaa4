#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "prefs/plist_format.h"
#include "prefs/plist_readers.h"
#include "prefs/utf8.h"

namespace kadorina {

namespace {

constexpr std::size_t kTrailerSize = 32;

std::uint64_t readBigEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return v;
}

// "bplist00": a trailer gives the offset table; objects refer to each other by
// index. Objects are decoded once each (a list may share them), and a
// reference back to an object still being decoded is a cycle. A shared object
// keeps its height so that reaching it again from deeper down still counts
// against the nesting limit: otherwise a chain of objects each decoded
// shallowly could build a value nested arbitrarily deep. Likewise it keeps
// its expanded size, and every use of it counts that against
// kMaxPlistExpandedSize before the value is copied.
class BinaryReader {
  public:
    explicit BinaryReader(std::string_view in) : in_(in) {}

    std::optional<PlistValue> document() {
        if (in_.size() < 8 + kTrailerSize || !in_.starts_with("bplist00")) {
            return std::nullopt;
        }
        const auto trailer = in_.size() - kTrailerSize;
        offsetSize_ = static_cast<unsigned char>(in_[trailer + 6]);
        refSize_ = static_cast<unsigned char>(in_[trailer + 7]);
        const auto count = readBigEndian(in_, trailer + 8, 8);
        const auto top = readBigEndian(in_, trailer + 16, 8);
        tableOffset_ = readBigEndian(in_, trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count == 0 ||
            top >= count || tableOffset_ < 8 || tableOffset_ > trailer ||
            count > (trailer - tableOffset_) / offsetSize_) {
            return std::nullopt;
        }
        state_.assign(count, State::unread);
        int height = 0;
        return object(top, 0, height);
    }

  private:
    enum class State : std::uint8_t { unread, reading, done };

    struct Decoded {
        PlistValue value;
        int height = 0;          // levels below it: 0 for a scalar or an empty container
        std::uint64_t size = 0;  // its part of expanded_
    };

    // Counts `n` more towards the document's expanded size; false once that
    // is over the limit.
    bool count(std::uint64_t n) {
        if (n > kMaxPlistExpandedSize - expanded_) {
            return false;
        }
        expanded_ += n;
        return true;
    }

    // The object at `index`, met `depth` containers down; `height` is set to
    // the levels below it.
    std::optional<PlistValue> object(std::uint64_t index, int depth, int& height) {
        if (index >= state_.size() || depth > kMaxPlistDepth) {
            return std::nullopt;
        }
        if (state_[index] == State::done) {
            const auto& decoded = values_.at(index);
            if (depth + decoded.height > kMaxPlistDepth || !count(decoded.size)) {
                return std::nullopt;
            }
            height = decoded.height;
            return decoded.value;
        }
        if (state_[index] == State::reading) {
            return std::nullopt;  // cycle
        }
        state_[index] = State::reading;
        const auto offset = readBigEndian(in_, tableOffset_ + index * offsetSize_, offsetSize_);
        height = 0;
        const std::uint64_t before = expanded_;
        auto value = offset >= 8 && offset < tableOffset_ && count(sizeof(PlistValue))
                         ? decode(offset, depth, height)
                         : std::nullopt;
        if (value) {
            state_[index] = State::done;
            values_.insert_or_assign(index, Decoded{*value, height, expanded_ - before});
        }
        return value;
    }

    bool within(std::uint64_t at, std::uint64_t length) const {
        return at <= tableOffset_ && length <= tableOffset_ - at;
    }

    // The count in a marker's low nibble, or in the integer that follows 0xF.
    std::optional<std::uint64_t> length(std::uint64_t& at, unsigned nibble) const {
        if (nibble != 0xF) {
            return nibble;
        }
        if (!within(at, 1)) {
            return std::nullopt;
        }
        const auto marker = static_cast<unsigned char>(in_[at]);
        const std::uint64_t width = 1u << (marker & 0xF);
        if ((marker >> 4) != 0x1 || width > 8 || !within(at + 1, width)) {
            return std::nullopt;
        }
        const auto n = readBigEndian(in_, at + 1, width);
        at += 1 + width;
        return n;
    }

    // Raises `height` (0 on entry) to the levels found below a container.
    std::optional<PlistValue> decode(std::uint64_t at, int depth, int& height) {
        const auto marker = static_cast<unsigned char>(in_[at]);
        const unsigned kind = marker >> 4;
        const unsigned nibble = marker & 0xF;
        ++at;
        switch (kind) {
            case 0x0:
                if (marker == 0x08 || marker == 0x09) {
                    return PlistValue(marker == 0x09);
                }
                return std::nullopt;  // null and fill have no value kind here
            case 0x1: {
                const std::uint64_t width = 1u << nibble;
                if (nibble > 4 || !within(at, width)) {
                    return std::nullopt;
                }
                if (width == 16) {
                    // 128-bit: only values whose upper half is a sign extension fit.
                    const auto high = readBigEndian(in_, at, 8);
                    const auto low = readBigEndian(in_, at + 8, 8);
                    const bool negative = (low >> 63) != 0;
                    if (high != (negative ? ~0ull : 0ull)) {
                        return std::nullopt;
                    }
                    return PlistValue(static_cast<std::int64_t>(low));
                }
                // 1, 2 and 4 bytes are unsigned; 8 bytes are two's complement.
                return PlistValue(static_cast<std::int64_t>(readBigEndian(in_, at, width)));
            }
            case 0x2: {
                if (nibble == 2 && within(at, 4)) {
                    return PlistValue(static_cast<double>(std::bit_cast<float>(
                        static_cast<std::uint32_t>(readBigEndian(in_, at, 4)))));
                }
                if (nibble == 3 && within(at, 8)) {
                    return PlistValue(std::bit_cast<double>(readBigEndian(in_, at, 8)));
                }
                return std::nullopt;
            }
            case 0x3:
                if (marker == 0x33 && within(at, 8)) {
                    return PlistValue(PlistDate{std::bit_cast<double>(readBigEndian(in_, at, 8))});
                }
                return std::nullopt;
            case 0x4: {
                const auto n = length(at, nibble);
                if (!n || !within(at, *n) || !count(*n)) {
                    return std::nullopt;
                }
                const auto* p = reinterpret_cast<const std::uint8_t*>(in_.data() + at);
                return PlistValue(PlistData(p, p + *n));
            }
            case 0x5: {
                const auto n = length(at, nibble);
                if (!n || !within(at, *n) || !count(*n)) {
                    return std::nullopt;
                }
                std::string text(in_.substr(at, *n));
                for (const char c : text) {
                    if (static_cast<unsigned char>(c) > 0x7F) {
                        return std::nullopt;
                    }
                }
                return PlistValue(std::move(text));
            }
            case 0x6: {
                const auto n = length(at, nibble);
                if (!n || *n > tableOffset_ / 2 || !within(at, *n * 2)) {
                    return std::nullopt;
                }
                // Counted as the UTF-8 it becomes.
                auto text = utf16(at, *n);
                if (!text || !count(text->asString()->size())) {
                    return std::nullopt;
                }
                return text;
            }
            case 0xA: {
                const auto n = length(at, nibble);
                if (!n || *n > tableOffset_ / refSize_ || !within(at, *n * refSize_)) {
                    return std::nullopt;
                }
                PlistArray out;
                // Every item will count at least a value's size: a length
                // past what is left is refused before room is made for it.
                if (*n > (kMaxPlistExpandedSize - expanded_) / sizeof(PlistValue)) {
                    return std::nullopt;
                }
                out.reserve(*n);
                for (std::uint64_t i = 0; i < *n; ++i) {
                    int itemHeight = 0;
                    auto item = object(readBigEndian(in_, at + i * refSize_, refSize_), depth + 1,
                                       itemHeight);
                    if (!item) {
                        return std::nullopt;
                    }
                    height = std::max(height, itemHeight + 1);
                    out.push_back(std::move(*item));
                }
                return PlistValue(std::move(out));
            }
            case 0xD: {
                const auto n = length(at, nibble);
                if (!n || *n > tableOffset_ / (2 * refSize_) || !within(at, *n * 2 * refSize_)) {
                    return std::nullopt;
                }
                PlistDict out;
                for (std::uint64_t i = 0; i < *n; ++i) {
                    int keyHeight = 0;
                    int valueHeight = 0;
                    const auto key = object(readBigEndian(in_, at + i * refSize_, refSize_),
                                            depth + 1, keyHeight);
                    auto value = object(readBigEndian(in_, at + (*n + i) * refSize_, refSize_),
                                        depth + 1, valueHeight);
                    if (!key || !key->asString() || !value) {
                        return std::nullopt;
                    }
                    height = std::max({height, keyHeight + 1, valueHeight + 1});
                    out.insert_or_assign(*key->asString(), std::move(*value));
                }
                return PlistValue(std::move(out));
            }
            default:  // UIDs (keyed archives), sets, reserved markers
                return std::nullopt;
        }
    }

    std::optional<PlistValue> utf16(std::uint64_t at, std::uint64_t units) const {
        std::string out;
        for (std::uint64_t i = 0; i < units; ++i) {
            char32_t cp = static_cast<char32_t>(readBigEndian(in_, at + 2 * i, 2));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (i + 1 == units) {
                    return std::nullopt;
                }
                const auto low = static_cast<char32_t>(readBigEndian(in_, at + 2 * (i + 1), 2));
                if (low < 0xDC00 || low > 0xDFFF) {
                    return std::nullopt;
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return std::nullopt;
            }
            utf8::append(out, cp);
        }
        return PlistValue(std::move(out));
    }

    std::string_view in_;
    std::uint64_t offsetSize_ = 0;
    std::uint64_t refSize_ = 0;
    std::uint64_t tableOffset_ = 0;
    std::vector<State> state_;
    std::unordered_map<std::uint64_t, Decoded> values_;
    std::uint64_t expanded_ = 0;
};

}  // namespace

std::optional<PlistValue> parseBinaryPlist(std::string_view bytes) {
    return BinaryReader(bytes).document();
}

}  // namespace kadorina
