// The guild-ID parse against a reference built another way: the value by std::from_chars, the
// 64-bit limit by comparing digit strings, so neither shares the overflow arithmetic under test.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "config.h"
#include "decimal.h"

namespace {

// Twenty digits, the largest value a 64-bit unsigned integer holds.
constexpr std::string_view kMaxU64 = "18446744073709551615";

std::optional<std::uint64_t> reference_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Leading zeros go, so that length reflects magnitude: "007" becomes "7". For all zeros the
  // search gives npos, and the clamp to the last index keeps one digit, "000" becoming "0". The
  // empty check above keeps size() - 1 from wrapping.
  std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
  // Text order equals numeric order only at equal length, so the digits are compared only when
  // there are twenty.
  const bool fits = digits.size() < kMaxU64.size() || (digits.size() == kMaxU64.size() && digits <= kMaxU64);
  if (!fits) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    std::fprintf(stderr, "reference: from_chars refused an in-range digit string\n");
    std::abort();
  }
  return value;
}

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s for input \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::uint64_t> expected = reference_decimal(text);

  // Optionals are equal when both are empty or both hold the same value, so refusals are compared
  // too.
  if (bot::parse_decimal_u64(text) != expected) fail("parse_decimal_u64 disagrees with the reference", text);
  // "null", refused text such as "12x" and a literal "0" all expect 0.
  const std::uint64_t guild = text == "null" ? 0 : expected.value_or(0);
  if (parse_guild_id(text) != guild) fail("parse_guild_id disagrees with the reference", text);
  return 0;
}
