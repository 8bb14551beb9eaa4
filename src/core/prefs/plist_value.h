#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kadorina {

class PlistValue;
using PlistDict = std::map<std::string, PlistValue>;
using PlistArray = std::vector<PlistValue>;
using PlistData = std::vector<std::uint8_t>;

// Seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
struct PlistDate {
    double seconds = 0;
    friend bool operator==(const PlistDate&, const PlistDate&) = default;
};

// A property-list value: a dictionary with text keys, an array, a string, an
// integer, a real, a boolean, data or a date. Copies are cheap (containers
// are shared and immutable) and compare by value.
class PlistValue {
  public:
    enum class Kind { boolean, integer, real, string, data, date, array, dict };

    PlistValue() : v_(false) {}
    PlistValue(bool b) : v_(b) {}  // NOLINT(google-explicit-constructor)
    template <std::integral T>
    requires(!std::same_as<T, bool> && sizeof(T) <= sizeof(std::int64_t)) PlistValue(T n)
        : v_(static_cast<std::int64_t>(n)) {}          // NOLINT
    PlistValue(double d) : v_(d) {}                    // NOLINT
    PlistValue(std::string s) : v_(std::move(s)) {}    // NOLINT
    PlistValue(const char* s) : v_(std::string(s)) {}  // NOLINT
    PlistValue(PlistData d) : v_(std::move(d)) {}      // NOLINT
    PlistValue(PlistDate d) : v_(d) {}                 // NOLINT
    PlistValue(PlistArray a)                           // NOLINT
        : v_(std::make_shared<const PlistArray>(std::move(a))) {}
    PlistValue(PlistDict d)  // NOLINT
        : v_(std::make_shared<const PlistDict>(std::move(d))) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }

    // Each accessor gives the value when it is of that kind, else nothing.
    std::optional<bool> asBool() const { return get<bool>(); }
    std::optional<std::int64_t> asInteger() const { return get<std::int64_t>(); }
    std::optional<double> asReal() const { return get<double>(); }
    std::optional<PlistDate> asDate() const { return get<PlistDate>(); }
    const std::string* asString() const { return std::get_if<std::string>(&v_); }
    const PlistData* asData() const { return std::get_if<PlistData>(&v_); }
    const PlistArray* asArray() const {
        const auto* p = std::get_if<std::shared_ptr<const PlistArray>>(&v_);
        return p ? p->get() : nullptr;
    }
    const PlistDict* asDict() const {
        const auto* p = std::get_if<std::shared_ptr<const PlistDict>>(&v_);
        return p ? p->get() : nullptr;
    }

    friend bool operator==(const PlistValue& a, const PlistValue& b);

  private:
    template <typename T>
    std::optional<T> get() const {
        const auto* p = std::get_if<T>(&v_);
        return p ? std::optional<T>(*p) : std::nullopt;
    }

    // Order matches Kind.
    std::variant<bool, std::int64_t, double, std::string, PlistData, PlistDate,
                 std::shared_ptr<const PlistArray>, std::shared_ptr<const PlistDict>>
        v_;
};

}  // namespace kadorina
