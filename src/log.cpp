/*
 * Builds log records and writes them to a file descriptor. A Logger drops records below its
 * minimum level, takes the time from its clock, has format_line build the whole line in one
 * string, puts a syslog prefix in front if asked, and hands the result to write_all. Keys and
 * string values pass through a quoting step that decodes UTF-8 and escapes whatever would make the
 * key=value text ambiguous or unprintable. The default logger decides once, from the environment
 * and the descriptor's device and inode, whether it needs the prefix.
 */
#include "log.h"

#include "decimal.h"
#include "text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <iterator>

namespace logging {
namespace {

// Both ends are inclusive.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Must be sorted by `first` without overlaps, because is_printable searches it by bisection.
constexpr CodeRange kPrintable[] = {
#include "log_printable.inc"
};

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7f;
  // Finds the first range that starts after cp; only the range just before it can hold cp. If
  // there is none before it, cp lies below the whole table.
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                                    [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(kPrintable) && cp <= std::prev(it)->last;
}

// One UTF-8 sequence decoded the way Go's utf8.DecodeRune does: overlong forms, surrogates and
// values above U+10FFFF are invalid, and an invalid sequence consumes exactly one byte.
struct Decoded {
  char32_t cp;
  std::size_t size;
  bool valid;
};

// Needs i < s.size(). The lead byte gives the length and the top bits, and each further byte adds
// six: E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
Decoded decode(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  // A properly encoded U+FFFD yields the same cp with size 3, so callers must test `valid`, not
  // cp.
  const Decoded invalid{0xFFFD, 1, false};
  std::size_t n = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;  // allowed range of the second byte
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return invalid;
  }
  // Checked before the loop, which would otherwise read past the end of a sequence cut short.
  if (i + n > s.size()) return invalid;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return invalid;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, n, true};
}

bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone is harmless: a bare value never starts a quoted form.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      ++i;
      continue;
    }
    const Decoded d = decode(s, i);
    if (!d.valid || !is_printable(d.cp)) return true;  // non-ASCII spaces are not printable
    i += d.size;
  }
  return false;
}


// Fixed width, highest digit first, leading zeros kept: 0x7 with two digits gives "07".
void append_hex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(bot::kHexLower[(value >> shift) & 0xFu]);
  }
}

// Go's strconv.Quote.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (!d.valid) {
      out += "\\x";
      // Takes the raw byte from s, since d.cp holds only the replacement character here.
      append_hex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    const char32_t cp = d.cp;
    // Must come before the printable test, which both characters would pass unescaped.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (is_printable(cp)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7f) {
            out += "\\x";
            append_hex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            append_hex(out, cp, 4);
          } else {
            out += "\\U";
            append_hex(out, cp, 8);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
}

void append_text(std::string& out, std::string_view s) {
  if (needs_quoting(s)) {
    append_quoted(out, s);
  } else {
    out.append(s);
  }
}

// Collects digits lowest first, pads with zeros to `width`, then writes them reversed: 7 with
// width 2 gives "07". A negative value is written as zero, and a number wider than `width` is not
// cut to it.
void append_digits(std::string& out, int value, int width) {
  char buf[8];
  int n = 0;
  auto v = static_cast<unsigned>(value < 0 ? 0 : value);
  // Runs at least once, so zero still yields a digit; the bound on n keeps the writes inside buf.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < static_cast<int>(sizeof buf));
  for (int pad = n; pad < width; ++pad) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

std::string_view level_word(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}


}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_text(out, s);
  return out;
}

std::string format_line(const std::tm& local, Level level, std::string_view message,
                        const std::vector<Attr>& attrs) {
  std::string line;
  // 10 for the date, 8 for the time, up to 5 for the level word, 3 blanks and the line feed make
  // 27.
  std::size_t size = 27 + message.size();  // date, time, level word, blanks and line feed
  // The 4 covers the blank, '=' and one pair of quotes. Escapes can need more, in which case the
  // string just grows.
  for (const Attr& a : attrs) size += a.key.size() + a.value.size() + 4;
  line.reserve(size);

  // tm counts years from 1900 and months from 0.
  append_digits(line, local.tm_year + 1900, 4);
  line.push_back('/');
  append_digits(line, local.tm_mon + 1, 2);
  line.push_back('/');
  append_digits(line, local.tm_mday, 2);
  line.push_back(' ');
  append_digits(line, local.tm_hour, 2);
  line.push_back(':');
  append_digits(line, local.tm_min, 2);
  line.push_back(':');
  append_digits(line, local.tm_sec, 2);
  line.push_back(' ');
  line.append(level_word(level));
  line.push_back(' ');
  // Copied without quoting, so the record stays on one line only if the message holds no line
  // feed.
  line.append(message);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    append_text(line, a.key);
    line.push_back('=');
    if (a.numeric) {
      line.append(a.value);
    } else {
      append_text(line, a.value);
    }
  }
  line.push_back('\n');
  return line;
}

std::string_view syslog_prefix(Level level) {
  switch (level) {
    case Level::debug:
      return "<7>";
    case Level::info:
      return "<6>";
    case Level::warn:
      return "<4>";
    case Level::error:
      return "<3>";
  }
  return "<6>";
}

// Both halves must parse and both must match: "8:1234" fits only device 8 with inode 1234.
bool names_journal_stream(std::string_view journal_stream, std::uint64_t device, std::uint64_t inode) {
  const auto colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto named_device = bot::parse_decimal_u64(journal_stream.substr(0, colon));
  const auto named_inode = bot::parse_decimal_u64(journal_stream.substr(colon + 1));
  return named_device && named_inode && *named_device == device && *named_inode == inode;
}

bool is_journal_stream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe): nothing sets it
  if (named == nullptr) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return names_journal_stream(named, static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino));
}

Logger::Logger(int fd, Clock clock, bool priority_prefix)
    : fd_(fd), clock_(std::move(clock)), priority_prefix_(priority_prefix) {}

void Logger::log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  // Tested before the attributes are copied into a vector, so a disabled level costs no allocation
  // here.
  if (!enabled(level)) return;
  log(level, message, std::vector<Attr>(attrs));
}

void Logger::log(Level level, std::string_view message, const std::vector<Attr>& attrs) const {
  if (!enabled(level)) return;
  // An empty clock_ falls back to the system clock, as calling an empty std::function would throw.
  const std::time_t now =
      std::chrono::system_clock::to_time_t(clock_ ? clock_() : std::chrono::system_clock::now());
  std::tm local{};
  // On failure the record is still written, dated 1900/01/00 00:00:00.
  if (::localtime_r(&now, &local) == nullptr) local = std::tm{};
  std::string line = format_line(local, level, message, attrs);
  // Joined to the line rather than written separately, so both go out in the same write_all call.
  if (priority_prefix_) line.insert(0, syslog_prefix(level));
  bot::write_all(fd_, line);
}

const Logger& default_logger() {
  // Initialised on the first call, which the language makes safe when several threads arrive
  // together.
  static const Logger logger(2, std::chrono::system_clock::now, is_journal_stream(2));
  return logger;
}

}  // namespace logging

namespace bot {

// Continues after a short write with the remaining bytes and retries when a signal interrupts. Any
// other error drops the rest, and the caller is not told.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace bot
