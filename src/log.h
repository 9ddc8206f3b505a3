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

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to `fd` (standard error by default); `clock` is injectable for tests.
  explicit Logger(int fd = 2, Clock clock = std::chrono::system_clock::now);

  void log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void log(Level level, std::string_view message, const std::vector<Attr>& attrs) const;
  bool enabled(Level level) const { return level >= min_level_; }

 private:
  int fd_;
  Clock clock_;
  Level min_level_ = Level::info;
};

// The process-wide default logger (standard error, minimum level INFO).
const Logger& default_logger();

inline void debug(std::string_view m, std::initializer_list<Attr> a = {}) { default_logger().log(Level::debug, m, a); }
inline void info(std::string_view m, std::initializer_list<Attr> a = {}) { default_logger().log(Level::info, m, a); }
inline void warn(std::string_view m, std::initializer_list<Attr> a = {}) { default_logger().log(Level::warn, m, a); }
inline void error(std::string_view m, std::initializer_list<Attr> a = {}) { default_logger().log(Level::error, m, a); }

}  // namespace logging
