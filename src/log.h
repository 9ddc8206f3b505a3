// The one process-wide logger. Every record is one line on standard error, written with a single
// write(2) so that lines from several threads never interleave:
//   2026/12/21 10:18:44 INFO message key=value key2="quoted value"
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace logging {

enum class Level { debug, info, warn, error };

// One key=value attribute. String values are quoted when needed; numbers are written in decimal.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const bot::Error& e) : key(k), value(e.text) {}
  template <class N>
    requires std::is_integral_v<N> && (!std::is_same_v<N, bool>)
  Attr(std::string_view k, N n) : key(k), value(std::to_string(n)), numeric(true) {}
  Attr(std::string_view k, bool b) : key(k), value(b ? "true" : "false"), numeric(true) {}

  std::string key;
  std::string value;
  bool numeric = false;  // written bare, never quoted
};

// Writes `s` bare, or in double quotes with backslash escapes when it is empty or holds a blank,
// '=', '"', a control character, a non-printable or non-ASCII space character, or invalid UTF-8.
std::string quote(std::string_view s);

// One full line, line feed included. `local` is the local wall-clock time of the record.
std::string format_line(const std::tm& local, Level level, std::string_view message,
                        const std::vector<Attr>& attrs);

// The syslog priority that systemd's journal reads from the start of a line (sd-daemon(3)):
// "<3>" for ERROR, "<4>" WARN, "<6>" INFO, "<7>" DEBUG. The journal takes it off the line.
std::string_view syslog_prefix(Level level);
// The same for a fatal stop's first line: critical.
inline constexpr std::string_view kCriticalPrefix = "<2>";

// Whether `journal_stream`, the value of $JOURNAL_STREAM ("device:inode", both decimal, as
// systemd sets it when it connects a service's output to the journal), names the file with this
// device and inode number.
bool names_journal_stream(std::string_view journal_stream, std::uint64_t device, std::uint64_t inode);

// Whether `fd` is the stream to the journal that $JOURNAL_STREAM names. Anything else (a
// terminal, a pipe, a file, the variable inherited by a process whose output went elsewhere)
// is not.
bool is_journal_stream(int fd);

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to `fd` (standard error by default); `clock` is injectable for tests. With
  // `priority_prefix` every line starts with its syslog_prefix (for the journal).
  explicit Logger(int fd = 2, Clock clock = std::chrono::system_clock::now, bool priority_prefix = false);

  void log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void log(Level level, std::string_view message, const std::vector<Attr>& attrs) const;
  bool enabled(Level level) const { return level >= min_level_; }
  bool priority_prefix() const { return priority_prefix_; }

 private:
  int fd_;
  Clock clock_;
  bool priority_prefix_;
  Level min_level_ = Level::info;
};

// The process-wide default logger (standard error, minimum level INFO), with priority prefixes
// when standard error is the journal's stream (decided once, at first use).
const Logger& default_logger();

inline void debug(std::string_view m, std::initializer_list<Attr> a = {}) { default_logger().log(Level::debug, m, a); }
inline void info(std::string_view m, std::initializer_list<Attr> a = {}) { default_logger().log(Level::info, m, a); }
inline void warn(std::string_view m, std::initializer_list<Attr> a = {}) { default_logger().log(Level::warn, m, a); }
inline void error(std::string_view m, std::initializer_list<Attr> a = {}) { default_logger().log(Level::error, m, a); }

}  // namespace logging
