// The log-value quoting: every output is one line, bare output is the input itself, quoted
// output decodes back to the input, and for the cases a small table can decide (ASCII, invalid
// UTF-8, well-known printable and non-printable code points) the quote/bare choice is checked
// against an independent reference.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view in, std::string_view out) {
  std::fprintf(stderr, "%s\n  input:  ", what);
  for (char c : in) std::fprintf(stderr, "%02x", static_cast<unsigned char>(c));
  std::fprintf(stderr, "\n  output: ");
  for (char c : out) std::fprintf(stderr, "%02x", static_cast<unsigned char>(c));
  std::fprintf(stderr, "\n");
  std::abort();
}

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> cps;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      n = 1;
      cp = b0;
    } else if ((b0 & 0xE0u) == 0xC0u) {
      n = 2;
      cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0u) == 0xE0u) {
      n = 3;
      cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8u) == 0xF0u) {
      n = 4;
      cp = b0 & 0x07u;
    } else {
      return std::nullopt;
    }
    if (i + n > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0u) != 0x80u) return std::nullopt;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    cps.push_back(cp);
    i += n;
  }
  return cps;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<std::uint32_t> hex_value(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The inverse of a Go-style double-quoted literal: \a \b \f \n \r \t \v \\ \" \xHH (one raw
// byte) \uHHHH \UHHHHHHHH (one code point, written as UTF-8).
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;  // an unescaped quote would end the value early
    if (q[i] != '\\') {
      out.push_back(q[i]);
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    std::size_t digits = 0;
    switch (q[i]) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (digits == 0) continue;
    if (q.size() - i - 1 < digits) return std::nullopt;
    const auto v = hex_value(q.substr(i + 1, digits));
    if (!v) return std::nullopt;
    if (digits == 2) {
      out.push_back(static_cast<char>(*v));
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      append_utf8(out, *v);
    }
    i += digits;
  }
  return out;
}

enum class Expect { bare, quoted, unknown };

// Code points whose printability is settled in every Unicode version: letters of old scripts
// are printable; C1 controls, non-ASCII spaces, line/paragraph separators and format characters
// are not.
Expect classify_non_ascii(char32_t cp) {
  const auto in = [cp](char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; };
  if (in(0x80, 0xA0) || cp == 0xAD || in(0x2000, 0x200F) || in(0x2028, 0x202F) || cp == 0x205F ||
      cp == 0x3000 || cp == 0xFEFF || in(0xFFF9, 0xFFFB)) {
    return Expect::quoted;
  }
  if (in(0xC0, 0xD6) || in(0xD8, 0xF6) || in(0xF8, 0x24F) || in(0x391, 0x3A1) || in(0x3A3, 0x3A9) ||
      in(0x3B1, 0x3C9) || in(0x410, 0x44F) || in(0x4E00, 0x9FA5) || in(0x1F600, 0x1F64F)) {
    return Expect::bare;
  }
  return Expect::unknown;
}

Expect reference(std::string_view s) {
  if (s.empty()) return Expect::quoted;
  const auto cps = decode_utf8(s);
  if (!cps) return Expect::quoted;
  Expect e = Expect::bare;
  for (char32_t cp : *cps) {
    if (cp < 0x80) {
      if (cp <= 0x20 || cp == '=' || cp == '"' || cp == 0x7F) return Expect::quoted;
      continue;
    }
    const Expect c = classify_non_ascii(cp);
    if (c == Expect::quoted) return Expect::quoted;
    if (c == Expect::unknown) e = Expect::unknown;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = logging::quote(in);

  for (char c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) fail("output holds a raw control byte (the record would break)", in, out);
  }
  if (!decode_utf8(out)) fail("output is not valid UTF-8", in, out);

  // A bare value cannot start with '"' (that needs quoting), so equality means bare.
  const bool bare = out == in;
  if (!bare) {
    const auto back = unquote(out);
    if (!back) fail("output is neither the input nor a well-formed quoted literal", in, out);
    if (*back != in) fail("quoted output does not decode to the input", in, out);
  }

  const Expect want = reference(in);
  if (want == Expect::bare && !bare) fail("quoted although nothing called for it", in, out);
  if (want == Expect::quoted && bare) fail("left bare although it needs quoting", in, out);
  return 0;
}
