// The words of a control verb: numbers, on|off switches and the usage answer, read the same way by
// every verb table (bike, BLE, DFU, modem, boot).
#pragma once

#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim::verb {

using Args = std::span<const std::string>;

inline std::string usage(std::string_view text) { return "error usage: " + std::string(text); }

inline std::optional<bool> on_off(std::string_view word) {
    if (word == "on") return true;
    if (word == "off") return false;
    return std::nullopt;
}

// The verb's only word is "on" or "off".
inline std::optional<bool> on_off(Args args) {
    if (args.size() != 1) return std::nullopt;
    return on_off(args[0]);
}

namespace detail {
template <typename T>
std::optional<T> whole(std::string_view word) {
    int base = 10;
    if (word.starts_with("0x") || word.starts_with("0X")) {
        word.remove_prefix(2);
        base = 16;
    }
    if (word.starts_with('-')) return std::nullopt;  // a sign only before the digits' base
    T v{};
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v, base);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return v;
}
}  // namespace detail

// Decimal, or hexadecimal with "0x"; nullopt unless the whole word is a number up to `max`.
inline std::optional<unsigned> number(std::string_view word, unsigned max) {
    const std::optional<unsigned> v = detail::whole<unsigned>(word);
    if (!v || *v > max) return std::nullopt;
    return v;
}

// As number(), with a leading '-' allowed; the caller checks the range.
inline std::optional<long long> integer(std::string_view word) {
    const bool negative = word.starts_with('-');
    if (negative) word.remove_prefix(1);
    const std::optional<long long> v = detail::whole<long long>(word);
    if (!v) return std::nullopt;
    return negative ? -*v : *v;
}

}  // namespace sim::verb
