// What the end-to-end benchmark and the soak share: a child's CPU time and memory from /proc,
// the poll rewrite as an independent reference model, the members who click, a TLS stand-in
// with its throwaway PKI, and small command-line helpers.
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/bot_process.h"
#include "support/standin.h"

namespace e2ebench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

// The value at percentile `p` (0-100) of `v`, by the nearest-rank method; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}
using Seconds = std::chrono::duration<double>;

// ---- the child, as the kernel accounts for it ----

struct CpuTime {
  Seconds user{0};    // utime: /proc/<pid>/stat field 14
  Seconds system{0};  // stime: field 15
  Seconds total() const { return user + system; }
};

// CPU time of every thread of `pid` so far (clock ticks of sysconf(_SC_CLK_TCK)).
inline std::optional<CpuTime> cpu_times(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold blanks: count from after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long utime = -1, stime = -1;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) stime = std::stoll(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (utime < 0 || stime < 0 || ticks <= 0) return std::nullopt;
  return CpuTime{Seconds(static_cast<double>(utime) / static_cast<double>(ticks)),
                 Seconds(static_cast<double>(stime) / static_cast<double>(ticks))};
}

// utime + stime of every thread of `pid`.
inline std::optional<Seconds> cpu_time(pid_t pid) {
  const auto t = cpu_times(pid);
  if (!t) return std::nullopt;
  return t->total();
}

struct Memory {
  std::int64_t rss_kib = 0;  // VmRSS
  std::int64_t hwm_kib = 0;  // VmHWM, the peak of VmRSS
};

inline std::optional<Memory> memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  Memory m;
  bool rss = false, hwm = false;
  const auto value = [](const std::string& l) {
    std::int64_t v = 0;
    const auto start = l.find_first_of("0123456789");
    if (start != std::string::npos) std::from_chars(l.data() + start, l.data() + l.size(), v);
    return v;
  };
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      m.rss_kib = value(line);
      rss = true;
    } else if (line.rfind("VmHWM:", 0) == 0) {
      m.hwm_kib = value(line);
      hwm = true;
    }
  }
  if (!rss || !hwm) return std::nullopt;
  return m;
}

// Context switches of every thread of `pid` (voluntary and not), from /proc/<pid>/task/*/status:
// how often its threads went to sleep or were put off the CPU.
inline std::optional<long long> context_switches(pid_t pid) {
  std::error_code ec;
  long long total = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stoll(line.substr(line.find(':') + 1));
        any = true;
      }
    }
  }
  if (ec || !any) return std::nullopt;
  return total;
}

// True while the child exists and has not ended (a zombie counts as ended).
inline bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// Waits until the child's CPU time stays the same over `quiet` (it has finished starting up),
// at most `limit`. Returns whether it went quiet.
inline bool wait_quiet(pid_t pid, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto last = cpu_time(pid);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(quiet);
    const auto now = cpu_time(pid);
    if (now && last && *now == *last) return true;
    last = now;
  }
  return false;
}

// ---- the poll, modelled independently of the bot's code ----

inline constexpr std::string_view kAttending = "Attending:";
inline constexpr std::string_view kNotAttending = "Not Attending:";

inline std::string new_poll(std::string_view date) {
  return "Will you attend on " + std::string(date) + "?\nAttending:\n\nNot Attending:\n";
}

// The click's effect as members see it: the clicker's own lines (not the question, not a
// heading) go, and the clicker's name goes right below each line that is the chosen heading.
inline std::string rewrite(std::string_view text, std::string_view username, std::string_view heading) {
  std::vector<std::string_view> lines;
  const bool final_newline = !text.empty() && text.back() == '\n';
  std::string_view rest = final_newline ? text.substr(0, text.size() - 1) : text;
  for (;;) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string out;
  out.reserve(text.size() + username.size() + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool is_heading = line == kAttending || line == kNotAttending;
    if (i > 0 && !is_heading && !username.empty() && line == username) continue;
    if (i > 0) out += '\n';  // the question line (0) is always kept
    out += line;
    if (line == heading) {
      out += '\n';
      out += username;
    }
  }
  if (final_newline) out += '\n';
  return out;
}

// ---- who clicks ----

// `count` members with distinct ids and usernames; display names differ from the usernames.
inline std::vector<standin::Member> members(int count) {
  std::vector<standin::Member> out;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "member%03d", i);
    out.push_back(standin::Member{std::to_string(80351110224670000LL + i), name, std::string("M ") + name});
  }
  return out;
}

// An interaction id made now: a snowflake of this millisecond (reference.md: milliseconds since
// the Discord epoch above the low 22 bits) with `number` in those 22 bits (worker, process and
// increment), so that ids made in one millisecond differ and `number` can be read back from the
// id (id % 2^22) while it stays below 2^22.
inline constexpr std::uint64_t kSnowflakeLowBits = 1ULL << 22;
inline std::string snowflake_numbered(std::uint64_t number) {
  const std::string now = standin::snowflake_now(0);
  std::uint64_t id = 0;
  std::from_chars(now.data(), now.data() + now.size(), id);
  return std::to_string((id / kSnowflakeLowBits) * kSnowflakeLowBits + number % kSnowflakeLowBits);
}

// A message id for poll `index`, shaped like Discord's snowflakes.
inline std::string poll_message_id(int index) { return std::to_string(1185000000000000000LL + index); }

// Deterministic choices (custom id, member) that do not depend on the library's generators.
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }

 private:
  std::uint64_t state_;
};

// ---- the stand-in over TLS ----

class TlsStandin {
 public:
  // A fresh PKI under a temporary directory, removed again on destruction.
  static std::unique_ptr<TlsStandin> create(std::string& error) {
    char dir[] = "/tmp/e2e-bench-pki-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      error = "mkdtemp failed";
      return nullptr;
    }
    try {
      return std::unique_ptr<TlsStandin>(new TlsStandin(standin::TestPki::generate(dir)));
    } catch (const std::exception& e) {
      error = e.what();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      return nullptr;
    }
  }

  ~TlsStandin() {
    std::error_code ec;
    std::filesystem::remove_all(pki_.dir, ec);
  }

  // A new peer with nothing recorded, the bot's token expected, the given Hello interval.
  std::unique_ptr<standin::FakeDiscord> fresh(std::chrono::milliseconds heartbeat_interval) const {
    standin::Options options;
    options.tls = true;
    options.cert_file = pki_.cert_file;
    options.key_file = pki_.key_file;
    options.token = token();
    options.heartbeat_interval = heartbeat_interval;
    return std::make_unique<standin::FakeDiscord>(options);
  }

  // What an operator would set, pointed at `discord`.
  e2e::Env env_for(const standin::FakeDiscord& discord) const {
    return {{"DISCORD_TOKEN", token()},
            {"DISCORD_GUILD_ID", standin::kGuildId},
            {"DISCORD_API_URL", discord.api_url()},
            {"SSL_CERT_FILE", pki_.ca_file}};
  }

  static std::string token() { return standin::token_for(standin::kApplicationId); }

 private:
  explicit TlsStandin(standin::TestPki pki) : pki_(std::move(pki)) {}
  standin::TestPki pki_;
};

// ---- command line ----

// "--name=value" or "--name value"; the value when `arg` is that flag, else nothing.
inline std::optional<std::string> flag_value(int argc, char** argv, int& i, std::string_view name) {
  const std::string_view arg = argv[i];
  const std::string prefix = "--" + std::string(name);
  if (arg == prefix && i + 1 < argc) return std::string(argv[++i]);
  if (arg.substr(0, prefix.size() + 1) == prefix + "=") return std::string(arg.substr(prefix.size() + 1));
  return std::nullopt;
}

inline bool parse_count(const std::string& text, long long& out, long long min, long long max) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace e2ebench
