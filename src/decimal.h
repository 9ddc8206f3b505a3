// Strict unsigned decimal parsing, shared by the configuration, the token and Discord's IDs.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace bot {

// Digits only (leading zeros allowed): no sign, blank, separator or prefix; at most 2^64 - 1.
inline std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace bot
