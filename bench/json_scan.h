// A member of a JSON object found by one forward scan over its text: no tree, no allocation.
// Nested objects, arrays and strings are skipped whole, so only the object's own members match
// (an interaction's "id" is not its channel's or its member's). Enough for the fixed, well-formed
// frames of the floor client and the benchmarks' observers; it validates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace jsonscan {

namespace detail {

inline std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  return i;
}

// `i` at an opening quote; returns the index after the closing one, or npos.
inline std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i;;) {
    const void* hit = std::memchr(s.data() + i, '"', s.size() - i);
    if (hit == nullptr) return std::string_view::npos;
    const auto quote = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    // Escaped when an odd number of backslashes stands before it.
    std::size_t backslashes = 0;
    while (quote - backslashes > i && s[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    i = quote + 1;
  }
}

// `i` at the first character of a value; returns the index after it, or npos.
inline std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ') ++i;
  return i;
}

}  // namespace detail

// One pass over the object's own members: out[k] is the raw text of member keys[k] (strings
// with their quotes), or stays empty. Returns false when the text is not an object as expected.
template <std::size_t N>
bool members(std::string_view object, const std::array<std::string_view, N>& keys,
             std::array<std::optional<std::string_view>, N>& out) {
  using namespace detail;
  std::size_t found = 0;
  std::size_t i = skip_space(object, 0);
  if (i >= object.size() || object[i] != '{') return false;
  i = skip_space(object, i + 1);
  if (i < object.size() && object[i] == '}') return true;
  for (;;) {
    i = skip_space(object, i);
    if (i >= object.size() || object[i] != '"') return false;
    const std::size_t name_end = skip_string(object, i);
    if (name_end == std::string_view::npos) return false;
    const std::string_view name = object.substr(i + 1, name_end - i - 2);
    i = skip_space(object, name_end);
    if (i >= object.size() || object[i] != ':') return false;
    i = skip_space(object, i + 1);
    const std::size_t value_end = skip_value(object, i);
    if (value_end == std::string_view::npos) return false;
    for (std::size_t k = 0; k < N; ++k) {
      if (!out[k] && name == keys[k]) {
        out[k] = object.substr(i, value_end - i);
        if (++found == N) return true;
      }
    }
    i = skip_space(object, value_end);
    if (i < object.size() && object[i] == '}') return true;
    if (i >= object.size() || object[i] != ',') return false;
    ++i;
  }
}

// The raw text of member `key` of the object `object` (strings with their quotes), if present.
inline std::optional<std::string_view> member(std::string_view object, std::string_view key) {
  std::array<std::optional<std::string_view>, 1> out;
  members<1>(object, {key}, out);
  return out[0];
}

// A raw string value without its quotes (escapes left as written).
inline std::optional<std::string_view> unquote(std::optional<std::string_view> raw) {
  if (!raw || raw->size() < 2 || raw->front() != '"') return std::nullopt;
  return raw->substr(1, raw->size() - 2);
}

// A raw value as a non-negative integer.
inline std::optional<std::int64_t> to_int(std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : *raw) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The member's string value without its quotes (escapes left as written).
inline std::optional<std::string_view> string_member(std::string_view object, std::string_view key) {
  return unquote(member(object, key));
}

// The member's value as a non-negative integer.
inline std::optional<std::int64_t> int_member(std::string_view object, std::string_view key) {
  return to_int(member(object, key));
}

}  // namespace jsonscan
