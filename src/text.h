// Small text and I/O helpers that several layers share.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace bot {

// Hexadecimal digits, lower and upper case (JSON and log escapes use the first, URL escapes the
// second).
inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// ASCII lower case of one byte; other bytes unchanged. Inline, and blind to the C locale, unlike
// std::tolower: it runs for every byte of every answer's header names.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII lower case; other bytes unchanged (header names, URL schemes and hosts).
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// ASCII case-insensitive equality.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// `s` without the blanks and tabs at either end (header values, list entries).
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One or more ASCII digits and nothing else.
inline bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Writes all of `s` to `fd`, retrying short writes and EINTR; gives up silently on any other
// error (a failing standard error has nowhere left to report to). Async-signal-safe.
void write_all(int fd, std::string_view s);

}  // namespace bot
