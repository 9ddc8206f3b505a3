/*
 * Turns the process's counters and its own /proc figures into the text of one scrape. Control
 * starts in two places: read_process_stats gathers the system figures into a ProcessStats, and
 * render takes that struct with the counters and a steady time and appends one group of metrics
 * after another to a single string through Writer. The /proc parsers take text rather than paths,
 * so they work on any given line. Counters are read one at a time while other threads may change
 * them, so a scrape is not one consistent snapshot. The only state kept between scrapes is the
 * boot time.
 */
#include "ops/exposition.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace ops {

namespace {

using metrics::Counters;

// These tables are read with the same index as the counter arrays, so a name's position must match
// the index its counter is stored under. The sizes come from metrics: a surplus name does not
// compile, but a missing one compiles and leaves an empty label value.
constexpr std::array<std::string_view, metrics::kKinds> kKindNames{"command", "button"};
constexpr std::array<std::string_view, metrics::kEndings> kEndingNames{"answered", "late",    "refused",
                                                                       "failed",   "dropped", "poll_full"};
constexpr std::array<std::string_view, metrics::kReconnects> kReconnectNames{
    "dial_failed", "dropped", "closed", "zombie", "reconnect_requested", "invalid_session"};
constexpr std::array<std::string_view, metrics::kRoutes> kRouteNames{"gateway", "commands", "callback",
                                                                     "other"};
constexpr std::array<std::string_view, metrics::kStatusClasses> kStatusClassNames{"none", "1xx", "2xx",
                                                                                  "3xx",  "4xx", "5xx"};
constexpr std::array<std::string_view, metrics::kRateScopes> kScopeNames{"user", "global", "shared"};

// Relaxed order is enough because each value is reported by itself; no other memory is read on the
// strength of it. Two counters that change together may therefore show different moments in one
// scrape.
std::uint64_t load(const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); }
std::int64_t load(const std::atomic<std::int64_t>& g) { return g.load(std::memory_order_relaxed); }

// The shortest of 15, 16 or 17 significant digits that reads back as the same double (0.025, not
// 0.025000000000000001, as Prometheus' clients write bucket bounds); Prometheus' spellings for
// the rest. snprintf, not std::to_chars: libstdc++'s floating-point to_chars pages in some
// 400 KiB of its code and tables, measured as the bot's VmRSS.
std::string number(double v) {
  // NaN is the one value unequal to itself. It has to leave here, since the round-trip test below
  // could not succeed for it and printf would spell it in lower case.
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "+Inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-Inf";
  char text[32];
  // For 0.1 + 0.2, 15 and 16 digits both print 0.3, which reads back as another double, so the
  // loop ends at 17 with 0.30000000000000004. Seventeen digits are enough for any finite double,
  // so the text left after the last round is exact too.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    if (std::strtod(text, nullptr) == v) break;
  }
  return text;
}

double seconds_of_us(std::uint64_t us) { return static_cast<double>(us) / 1e6; }

// One family at a time: its # HELP and # TYPE once, then its samples.
class Writer {
 public:
  // Keeps a reference: the string must outlive the writer, and everything is appended to what it
  // already holds.
  explicit Writer(std::string& out) : out_(out) {}

  // Sets the name that the following sample calls use, so it must come before them. The help text
  // goes out unescaped and must hold no line feed or backslash.
  Writer& family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    return *this;
  }

  // `labels`: `key="value",...` as written, or empty.
  template <class V>
  Writer& sample(std::string_view labels, V value, std::string_view suffix = {}) {
    // The suffix extends the family's name for a histogram's series: with "_bucket" and the label
    // le="0.5", family x gives x_bucket{le="0.5"}.
    out_.append(name_).append(suffix);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ");
    // Integers skip the conversion to double, which would round counts above 2^53.
    if constexpr (std::is_floating_point_v<V>) {
      out_.append(number(value));
    } else {
      out_.append(std::to_string(value));
    }
    out_.append("\n");
    return *this;
  }

 private:
  std::string& out_;
  // A view, not a copy: the name must stay valid until the family's last sample. The callers here
  // pass string literals.
  std::string_view name_;
};

// The value is not escaped, so it must hold no quote, backslash or line feed. The callers pass
// fixed names, formatted numbers and code classes.
std::string label(std::string_view key, std::string_view value) {
  return std::string(key) + "=\"" + std::string(value) + "\"";
}
std::string labels(std::string_view k1, std::string_view v1, std::string_view k2, std::string_view v2) {
  return label(k1, v1) + "," + label(k2, v2);
}

void interactions(Writer& w, const Counters& c) {
  w.family("attendance_bot_interactions_received_total", "counter",
           "Interactions received from the gateway, by kind.");
  // Zero counts are written too, so each series exists from the first scrape and its first
  // increase is visible as a change.
  for (std::size_t k = 0; k < metrics::kKinds; ++k)
    w.sample(label("kind", kKindNames[k]), load(c.interactions_received[k]));

  w.family("attendance_bot_interactions_ended_total", "counter",
           "Interactions by how they ended: answered, late (past their window), refused by Discord, failed "
           "(no usable answer), dropped unanswered, poll_full.");
  for (std::size_t k = 0; k < metrics::kKinds; ++k)
    for (std::size_t e = 0; e < metrics::kEndings; ++e)
      w.sample(labels("kind", kKindNames[k], "outcome", kEndingNames[e]), load(c.interactions_ended[k][e]));

  // Unlike the families above, this one is sparse: it is left out entirely until some class is
  // non-zero, and then shows only the non-zero classes. The check comes first so that no header is
  // written without a reason for it.
  bool any_refused = false;
  for (const auto& kind : c.interactions_refused_by_class)
    for (const auto& n : kind) any_refused = any_refused || load(n) != 0;
  if (any_refused) {
    w.family(
        "attendance_bot_interactions_refused_total", "counter",
        "Answers Discord refused, by kind and the class of its JSON error code (10xxx, 40xxx, 50xxx, ...).");
    for (std::size_t k = 0; k < metrics::kKinds; ++k)
      for (std::size_t cls = 0; cls < metrics::kCodeClasses; ++cls) {
        // Loaded once, so the value tested against zero is the value written.
        const auto n = load(c.interactions_refused_by_class[k][cls]);
        if (n == 0) continue;
        // The index is the code's leading part: class 50 becomes "50xxx".
        const std::string code_class = std::to_string(cls) + "xxx";
        w.sample(labels("kind", kKindNames[k], "code_class", code_class), n);
      }
  }

  w.family("attendance_bot_answer_latency_seconds", "histogram",
           "From an interaction's creation (its ID, on Discord's clock) to its answer's 2xx.");
  // The stored buckets each count their own range, while the format wants every bucket to include
  // the smaller ones. Stored counts of 3, 2 and 1 with 4 beyond the last bound are written as 3,
  // 5, 6 and, for +Inf, 10.
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < metrics::kLatencyBounds.size(); ++b) {
    cumulative += load(c.answer_latency_buckets[b]);
    w.sample(label("le", number(metrics::kLatencyBounds[b])), cumulative, "_bucket");
  }
  // The array has one slot more than there are bounds, for answers slower than the last of them.
  cumulative += load(c.answer_latency_buckets[metrics::kLatencyBounds.size()]);
  // The count is the buckets' sum as read, so +Inf and _count agree within one scrape.
  w.sample(label("le", "+Inf"), cumulative, "_bucket");
  // Read apart from the buckets, so an answer recorded during the scrape may be in the sum and not
  // yet in the count, or the other way round.
  w.sample("", seconds_of_us(load(c.answer_latency_sum_us)), "_sum");
  w.sample("", cumulative, "_count");
}

// Gauges whose value may not be known yet are tested first and left out with their headers, so a
// placeholder never reaches a graph. Each test loads the value once and writes that same copy.
void gateway(Writer& w, const Counters& c, std::chrono::steady_clock::time_point now) {
  w.family("attendance_bot_gateway_session_live", "gauge", "1 while a gateway session is active, else 0.");
  w.sample("", load(c.gateway_session_live));
  w.family("attendance_bot_gateway_reconnects_total", "counter",
           "Gateway connections lost or ended, by cause.");
  for (std::size_t r = 0; r < metrics::kReconnects; ++r)
    w.sample(label("cause", kReconnectNames[r]), load(c.gateway_reconnects[r]));
  w.family("attendance_bot_gateway_identifies_total", "counter", "Identifies sent (new sessions).");
  w.sample("", load(c.gateway_identifies));
  w.family("attendance_bot_gateway_resumes_total", "counter", "Resumes sent.");
  w.sample("", load(c.gateway_resumes));
  // Zero is a real answer here, meaning no session starts are left, so only a negative value
  // counts as unknown.
  if (const auto remaining = load(c.session_starts_remaining); remaining >= 0) {
    w.family("attendance_bot_gateway_session_starts_remaining", "gauge",
             "Session starts (identifies) Discord says are left until its reset.");
    w.sample("", remaining);
  }
  // Zero means no reset time is known; written out, it would read as 1970.
  if (const auto reset_ms = load(c.session_starts_reset_unix_ms); reset_ms > 0) {
    w.family("attendance_bot_gateway_session_starts_reset_timestamp_seconds", "gauge",
             "When Discord resets the session start count, in seconds since the Unix epoch.");
    w.sample("", static_cast<double>(reset_ms) / 1e3);
  }
  // A round trip below one microsecond is stored as 0 and still valid, so the test lets zero
  // through, unlike the interval below.
  if (const auto rtt_us = load(c.heartbeat_rtt_us); rtt_us >= 0) {
    w.family("attendance_bot_gateway_heartbeat_rtt_seconds", "gauge",
             "Round trip of the last acknowledged heartbeat.");
    w.sample("", static_cast<double>(rtt_us) / 1e6);
  }
  w.family("attendance_bot_gateway_heartbeat_acks_total", "counter", "Heartbeat acknowledgements received.");
  w.sample("", load(c.heartbeat_acks));
  if (const auto interval_ms = load(c.heartbeat_interval_ms); interval_ms > 0) {
    w.family("attendance_bot_gateway_heartbeat_interval_seconds", "gauge",
             "The heartbeat interval Discord asked for on the current connection.");
    w.sample("", static_cast<double>(interval_ms) / 1e3);
  }
  if (const auto ack_ms = load(c.heartbeat_last_ack_steady_ms); ack_ms > 0) {
    w.family("attendance_bot_gateway_heartbeat_ack_age_seconds", "gauge",
             "Time since the last heartbeat acknowledgement.");
    // The stamp and `now` must come from the same steady clock. With now at 10,000 ms and the
    // stamp at 7,500 the age is 2.5 s. An acknowledgement that arrives after the caller took `now`
    // would give a negative age, which is raised to zero.
    w.sample("", static_cast<double>(std::max<std::int64_t>(metrics::steady_ms(now) - ack_ms, 0)) / 1e3);
  }
}

// Writes the full grid of routes and status classes, zeros included, so a sum or ratio over the
// labels has all its series from the start.
void rest(Writer& w, const Counters& c) {
  w.family("attendance_bot_rest_requests_total", "counter",
           "REST requests by route and status class (none: no answer, e.g. a connection error).");
  for (std::size_t r = 0; r < metrics::kRoutes; ++r)
    for (std::size_t s = 0; s < metrics::kStatusClasses; ++s)
      w.sample(labels("route", kRouteNames[r], "status_class", kStatusClassNames[s]),
               load(c.rest_requests[r][s]));
  w.family("attendance_bot_rest_rate_limited_total", "counter", "429 answers by their scope.");
  for (std::size_t s = 0; s < metrics::kRateScopes; ++s)
    w.sample(label("scope", kScopeNames[s]), load(c.rest_rate_limited[s]));
  w.family("attendance_bot_rest_rate_limit_wait_seconds_total", "counter",
           "Time requests waited out for 429s, summed over requests.");
  w.sample("", seconds_of_us(load(c.rest_rate_limit_wait_us)));
  w.family("attendance_bot_rest_requests_in_flight", "gauge", "REST requests sent and not yet answered.");
  w.sample("", load(c.rest_in_flight));
  w.family("attendance_bot_rest_connections_open", "gauge", "HTTPS connections to Discord's API open.");
  w.sample("", load(c.rest_connections_open));
  w.family("attendance_bot_rest_dials_no_descriptor_total", "counter",
           "REST connections that could not be dialled for want of a file descriptor.");
  w.sample("", load(c.rest_dials_no_descriptor));
  w.family("attendance_bot_event_queue_bytes", "gauge",
           "Bytes of interactions waiting for their listener (bounded at 64 MiB).");
  w.sample("", load(c.event_queue_bytes));
}

// A refused connection never enters the open gauge, while an evicted one stays in it until its
// object is destroyed. A scrape served by the endpoint counts its own connection as open.
void endpoint(Writer& w, const Counters& c) {
  w.family("attendance_bot_ops_connections_open", "gauge", "Connections open to this endpoint.");
  w.sample("", load(c.ops_connections_open));
  w.family("attendance_bot_ops_connections_refused_total", "counter",
           "Connections to this endpoint closed at once, over its bound with every place mid-answer.");
  w.sample("", load(c.ops_connections_refused));
  w.family("attendance_bot_ops_connections_evicted_total", "counter",
           "Idle or silent connections to this endpoint closed at its bound to make room for a newer one.");
  w.sample("", load(c.ops_connections_evicted));
  w.family(
      "attendance_bot_ops_connections_dropped_total", "counter",
      "Connections to this endpoint dropped for a slow, oversized or malformed request or a slow reader.");
  w.sample("", load(c.ops_connections_dropped));
}

// One unlabelled family, left out when the value could not be read.
template <class V>
void optional_family(Writer& w, std::string_view name, std::string_view type, std::string_view help,
                     const std::optional<V>& value) {
  // Leaving the family out keeps "could not be read" apart from a true zero.
  if (!value) return;
  w.family(name, type, help);
  w.sample("", *value);
}

void process(Writer& w, const ProcessStats& p) {
  optional_family(w, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                  p.cpu_seconds);
  optional_family(w, "process_open_fds", "gauge", "Number of open file descriptors.", p.open_fds);
  optional_family(w, "process_max_fds", "gauge", "Maximum number of open file descriptors.", p.max_fds);
  optional_family(w, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", p.virtual_bytes);
  optional_family(w, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.resident_bytes);
  optional_family(w, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                  p.start_time_seconds);
}

// A small /proc file whole, into `buf`: no stream and no heap, since every scrape reads them on
// the endpoint's thread (a thread's first allocations cost it a malloc arena of its own).
std::optional<std::string_view> read_small(const char* path, std::span<char> buf) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t n = 0;
  // One read may return only part of the file, so this goes on until end of file or a full buffer.
  // The size test comes first because a read into zero remaining bytes would look like end of
  // file.
  for (ssize_t r; n < buf.size() && (r = ::read(fd, buf.data() + n, buf.size() - n)) != 0;) {
    if (r < 0) {
      // Interrupted by a signal before any data came: nothing is lost, and the same read is tried
      // again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    n += static_cast<std::size_t>(r);
  }
  ::close(fd);
  // The view points into the caller's buffer and is valid only as long as that is, and until it is
  // reused.
  return std::string_view(buf.data(), n);
}

// The boot time never changes: read once, from /proc/stat, or where systemd's ProcSubset=pid
// hides that file, as the wall clock less the time since boot (CLOCK_BOOTTIME, the clock of
// /proc/self/stat's start field).
std::int64_t boot_time() {
  // A function-local static is initialised once, even when several threads arrive together.
  // Whatever the first call finds, including the 0 for unknown, stays for the life of the process.
  static const std::int64_t seconds = [] {
    // Read with plain read(2): iostreams would page in some 300 KiB of libstdc++ for this alone.
    std::string text;
    // If the file cannot be opened, `text` stays empty, the parse finds nothing and the clock
    // fallback below takes over.
    if (const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC); fd >= 0) {
      char chunk[4096];
      // The file grows with the number of CPUs and interrupts and can exceed one chunk, so the
      // pieces are joined before parsing; the btime line might otherwise be split between two
      // reads.
      for (ssize_t r; (r = ::read(fd, chunk, sizeof chunk)) > 0 || (r < 0 && errno == EINTR);)
        if (r > 0) text.append(chunk, static_cast<std::size_t>(r));
      ::close(fd);
    }
    if (const auto parsed = parse_boot_time(text)) return *parsed;
    timespec since_boot{};
    // Zero stands for unknown: process_stats then leaves the start time out.
    if (::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return std::int64_t{0};
    // With the wall clock at 1,000,000 s and 400 s since boot this gives 999,600. Both sides are
    // cut to whole seconds, so the result may be a second off.
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
        since_boot.tv_sec);
  }();
  return seconds;
}

// Entries of /proc/self/fd less the one listing it, read with getdents64 into a buffer on the
// stack (opendir would allocate 32 KiB for each scrape).
std::optional<std::int64_t> open_fds() {
  const int fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The kernel writes records with 64-bit fields here, and they are read in place through a
  // dirent64 pointer, hence the alignment.
  alignas(8) char buf[4096];
  std::int64_t n = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (got <= 0) break;
    for (long pos = 0; pos < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + pos);
      // Descriptors are listed by number, so a leading dot marks the entries "." and "..".
      if (entry->d_name[0] != '.') ++n;
      // Records vary in length; d_reclen, not the struct's size, leads to the next one.
      pos += entry->d_reclen;
    }
  }
  ::close(fd);
  return n - 1;
}

// Accepts the text only if all of it is the number: "12x", an empty text and a value too large for
// T are refused. `out` may already have been changed when this returns false ("12x" stores 12), so
// callers must drop it then.
template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // "pid (comm) state ppid ...": the fields after the last ')' are blank-separated; field 3
  // (state) is the first of them.
  const auto close = text.rfind(')');
  // Searching from the end matters because the command name may itself hold ')': in "7 (a) b) S 1"
  // the fields start after the second one.
  if (close == std::string_view::npos) return std::nullopt;
  // Field number f of proc(5) is at index f - 3, so the 22 slots end with rss, and what follows on
  // the line is not looked at.
  std::array<std::string_view, 22> fields{};  // fields 3 .. 24
  std::size_t n = 0;
  std::size_t pos = close + 1;
  while (n < fields.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
    if (pos >= text.size()) break;
    const auto end = text.find_first_of(" \n", pos);
    fields[n++] = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end;
  }
  // A short or cut-off line is refused whole, since the later slots would be empty.
  if (n < fields.size()) return std::nullopt;
  // proc(5): utime (14), stime (15), starttime (22), vsize (23), rss (24).
  ProcStat stat;
  // One field that does not parse refuses them all, so a caller never gets a half-filled ProcStat.
  // For example, utime is field 14 and so at index 11.
  if (!parse_number(fields[14 - 3], stat.utime_ticks) || !parse_number(fields[15 - 3], stat.stime_ticks) ||
      !parse_number(fields[22 - 3], stat.start_ticks) || !parse_number(fields[23 - 3], stat.vsize_bytes) ||
      !parse_number(fields[24 - 3], stat.rss_pages))
    return std::nullopt;
  return stat;
}

std::optional<std::int64_t> parse_boot_time(std::string_view proc_stat) {
  constexpr std::string_view kKey = "btime ";
  // The key counts only at the start of a line: either the text begins with it, or it follows a
  // line feed. The same letters in the middle of a line do not match.
  std::size_t pos = proc_stat.rfind(kKey, 0) == 0 ? 0 : proc_stat.find("\n" + std::string(kKey));
  if (pos == std::string_view::npos) return std::nullopt;
  // A match found after a line feed points at that line feed; a match at the very start does not,
  // and needs no step.
  if (proc_stat[pos] == '\n') ++pos;
  pos += kKey.size();
  const auto end = proc_stat.find('\n', pos);
  std::int64_t seconds = 0;
  if (!parse_number(proc_stat.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos),
                    seconds))
    return std::nullopt;
  return seconds;
}

ProcessStats process_stats(const ProcStat& stat, std::int64_t boot_time, long ticks_per_second,
                           long page_bytes) {
  ProcessStats p;
  // sysconf returns -1 on failure; both tick-based figures are then left out instead of dividing
  // by it. At 100 ticks per second, 250 user and 50 system ticks make 3 s of CPU time, and a start
  // 12,000 ticks after a boot at 1,000 s gives 1,120 s.
  if (ticks_per_second > 0) {
    const auto ticks = static_cast<double>(ticks_per_second);
    p.cpu_seconds = static_cast<double>(stat.utime_ticks + stat.stime_ticks) / ticks;
    if (boot_time > 0)
      p.start_time_seconds = static_cast<double>(boot_time) + static_cast<double>(stat.start_ticks) / ticks;
  }
  p.virtual_bytes = static_cast<std::int64_t>(stat.vsize_bytes);
  // The kernel reports resident memory in pages: 500 pages of 4,096 bytes make 2,048,000 bytes.
  p.resident_bytes = stat.rss_pages * page_bytes;
  return p;
}

ProcessStats read_process_stats() {
  ProcessStats p;
  // /proc/self/stat is one line of at most a few hundred bytes (proc(5)).
  char buf[1024];
  if (const auto text = read_small("/proc/self/stat", buf)) {
    if (const auto stat = parse_proc_stat(*text))
      p = process_stats(*stat, boot_time(), ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  }
  // Must come after the block above, whose assignment replaces the whole struct and would wipe
  // these two fields. They do not depend on it, so they are filled in even if the stat file could
  // not be read.
  p.open_fds = open_fds();
  rlimit limit{};
  // An unlimited soft limit has no meaningful number, so the metric is left out, as it is when the
  // call fails.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    p.max_fds = static_cast<std::int64_t>(limit.rlim_cur);
  return p;
}

// Does no I/O itself: the caller supplies the process figures and the time, so fixed inputs give a
// fixed text. Each group finishes one family before starting the next, as the format wants a
// family's samples kept together.
std::string render(const Counters& counters, const ProcessStats& process_stats_now,
                   std::chrono::steady_clock::time_point now) {
  std::string out;
  // A scrape is about 9 KiB: one allocation.
  out.reserve(std::size_t{16} * 1024);
  Writer w(out);
  interactions(w, counters);
  gateway(w, counters, now);
  rest(w, counters);
  endpoint(w, counters);
  process(w, process_stats_now);
  return out;
}

}  // namespace ops
