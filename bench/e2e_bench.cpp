// e2e_bench: the built bot binary against the local Discord stand-in over TLS on loopback, and
// the floor client (the least a client must do) against a fresh stand-in with the same
// settings, one after the other; the bot's figures are reported as ratios to the floor's.
//
// Per subject: start-up, memory idle; a warm-up; click latency over sequential clicks (from the
// stand-in handing the dispatch to its writer to it recording the callback); a long run of
// sequential clicks for CPU time per 1,000 clicks and memory growth; last a burst: clicks
// dispatched as fast as the subject answers them with at most kBurstWindow unanswered at a time,
// as Discord never hands one bot thousands of interactions in one instant (clicks per second
// until all are answered, and the memory peak). The stand-in sends what Discord sends a bot in
// a guild beside the clicks (GUILD_CREATE, MESSAGE_UPDATE after each edit). Every bot
// answer is checked against an independent model of the poll; a broken run exits 1. Targets are
// reported, not enforced.
//
//   e2e_bench [--warmup N] [--clicks N] [--burst N] [--long N] [--polls N] [--members N]
//             [--rounds N] [--only bot|floor] [--bot PATH] [--floor PATH] [--env NAME=VALUE]...
//             [--child-log PREFIX]
// --env adds to both subjects' environment; --child-log appends each subject's standard error
// to PREFIXbot.log and PREFIXfloor.log.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.h"

#ifndef BOT_BINARY
#error "BOT_BINARY must name the built attendance-bot executable"
#endif
#ifndef FLOOR_BINARY
#error "FLOOR_BINARY must name the built floor_client executable"
#endif

namespace {

using namespace e2ebench;
using nlohmann::json;

// Start-up against the stand-in takes well under a second; the rest is margin for a loaded host.
constexpr std::chrono::milliseconds kStartDeadline = 20s;
// One click on loopback takes well under a millisecond; a click unanswered this long is lost.
constexpr std::chrono::milliseconds kClickDeadline = 10s;
// A burst is answered at several thousand clicks per second; this allows 5 ms per click at least.
constexpr std::chrono::milliseconds kBurstDeadlineMin = 60s;
constexpr std::chrono::microseconds kBurstDeadlinePerClick = 5000us;
// Unanswered clicks in the burst at most: half the bot's interaction queue bound
// (Timeouts::max_queued_interactions, 1024), so a subject that keeps up never drops one.
constexpr long long kBurstWindow = 512;
// The burst is topped up once this many of its window were answered, in one batch: fewer
// round trips to the stand-in's thread than one dispatch per answer.
constexpr long long kBurstRefill = 64;
// Both subjects end at once on SIGTERM; this only bounds a hang.
constexpr std::chrono::milliseconds kExitDeadline = 5s;
// "Idle": the child's CPU time unchanged over this long (clock ticks are 10 ms), within the limit.
constexpr std::chrono::milliseconds kQuietSpan = 200ms;
constexpr std::chrono::milliseconds kQuietLimit = 5s;
// The stand-in forgets answered dispatches this often, so its history stays small.
constexpr long long kForgetEvery = 1000;
// The Hello interval Discord sends in practice (gateway.md's example shows 45 s); either way
// heartbeats are rare beside the clicks, as in production.
constexpr std::chrono::milliseconds kHeartbeatInterval = 41250ms;
// Interaction ids are this plus the click's number.
constexpr long long kIdBase = 1300000000000000000LL;

// The floor's fixed answer (floor_client.cpp).
const std::string kFloorContent = "Will you attend on Friday 8pm?\nAttending:\nfloor\n\nNot Attending:\n";

struct Settings {
  long long warmup = 1000;
  long long clicks = 10000;
  long long burst = 10000;
  long long long_clicks = 100000;
  long long polls = 8;
  long long members = 40;
  long long rounds = 1;
  std::string only;  // "", "bot" or "floor"
  std::string bot_binary = BOT_BINARY;
  std::string floor_binary = FLOOR_BINARY;
  e2e::Env extra_env;     // added to both subjects' environment (--env NAME=VALUE), for experiments
  std::string child_log;  // each subject's standard error goes to <child_log>bot.log / floor.log
};

struct Figures {
  std::vector<double> latencies_us;  // sequential phase
  double p50 = 0, p99 = 0, max = 0, mean = 0;
  double long_p50 = 0, long_p99 = 0;
  double burst_rate = 0;          // clicks per second
  double cpu_ms_seq = 0;          // per 1,000 clicks, sequential phase
  double cpu_ms_burst = 0;        // per 1,000 clicks, burst
  double cpu_ms_long = 0;         // per 1,000 clicks, long run
  double cpu_ms_long_user = 0;    // its user part
  double cpu_ms_long_system = 0;  // its kernel part
  double switches_per_click = 0;  // context switches of all threads, long run
  Memory idle, warm, after, after_burst;
  std::vector<std::pair<long long, std::int64_t>> rss_trace;  // long run: (clicks, VmRSS KiB)
  std::string exit_status;
  long long warn_lines = 0;  // WARN and ERROR records of the bot
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// The clicks both subjects get: the same sequence of members, buttons and polls, each click
// carrying the poll text the model says Discord would hold by then.
class ClickSource {
 public:
  ClickSource(long long polls, long long members)
      : members_(e2ebench::members(static_cast<int>(members))), rng_(20261221) {
    for (long long p = 0; p < polls; ++p)
      texts_.push_back(new_poll("Friday " + std::to_string(p + 1) + "pm"));
  }

  struct Click {
    json d;
    std::string expected;  // the text the bot must answer with
  };

  Click make(long long index) {
    const auto poll = static_cast<std::size_t>(index % static_cast<long long>(texts_.size()));
    const auto& member = members_[rng_.next() % members_.size()];
    const bool attend = rng_.next() % 2 == 0;
    const std::string id = std::to_string(kIdBase + index);
    Click click{standin::component_interaction(id, "tok-" + id, attend ? "attend" : "noattend",
                                               poll_message_id(static_cast<int>(poll)), texts_[poll], member),
                rewrite(texts_[poll], member.username, attend ? kAttending : kNotAttending)};
    texts_[poll] = click.expected;
    return click;
  }

 private:
  std::vector<standin::UserSpec> members_;
  std::vector<std::string> texts_;
  Lcg rng_;
};

// What the stand-in saw, from its observers (io thread) to the driver.
class Recorder {
 public:
  explicit Recorder(long long total) : answers_(static_cast<std::size_t>(total)) {}

  void attach(standin::FakeDiscord& discord) {
    discord.set_dispatch_observer([this](std::int64_t seq, const std::string&, Clock::time_point at) {
      std::lock_guard lock(mu_);
      const auto index = static_cast<std::size_t>(seq);
      if (sent_.size() <= index) sent_.resize(index + 1 + sent_.size() / 2);
      if (sent_[index] == Clock::time_point{}) sent_[index] = at;
    });
    discord.set_callback_observer([this](const standin::Callback& callback, Clock::time_point at) {
      long long id = 0;
      const auto& text = callback.interaction_id;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      std::string content;
      const auto& data = callback.body.contains("data") ? callback.body["data"] : json();
      if (data.is_object() && data.contains("content") && data["content"].is_string())
        content = data["content"].get<std::string>();
      {
        std::lock_guard lock(mu_);
        const long long index = id - kIdBase;
        if (ec != std::errc{} || end != text.data() + text.size() || index < 0 ||
            index >= static_cast<long long>(answers_.size())) {
          ++unexpected_;
        } else {
          auto& answer = answers_[static_cast<std::size_t>(index)];
          if (answer.count++ == 0) {
            answer.at = at;
            answer.content = std::move(content);
            ++answered_;
          }
        }
      }
      cv_.notify_all();
    });
  }

  // Waits until `count` distinct clicks have been answered in all.
  bool wait_answered(long long count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return answered_ >= count; });
  }

  long long answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }

  struct Answer {
    Clock::time_point at{};
    int count = 0;
    std::string content;
  };

  // The answer to click `index` (content moved out) and when its dispatch was first sent.
  std::pair<Answer, Clock::time_point> take(long long index, std::int64_t seq) {
    std::lock_guard lock(mu_);
    auto& answer = answers_[static_cast<std::size_t>(index)];
    Answer out{answer.at, answer.count, std::move(answer.content)};
    answer.content = std::string();
    const auto s = static_cast<std::size_t>(seq);
    return {std::move(out), s < sent_.size() ? sent_[s] : Clock::time_point{}};
  }

  // Clicks answered more than once, and callbacks for ids no click had.
  long long duplicates() const {
    std::lock_guard lock(mu_);
    long long n = 0;
    for (const auto& a : answers_) n += a.count > 1 ? 1 : 0;
    return n;
  }
  long long unexpected() const {
    std::lock_guard lock(mu_);
    return unexpected_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> sent_;  // by sequence number
  std::vector<Answer> answers_;          // by click number
  long long answered_ = 0;
  long long unexpected_ = 0;
};

class SubjectRun {
 public:
  SubjectRun(const Settings& settings, const TlsStandin& tls, bool is_bot)
      : settings_(settings),
        tls_(tls),
        is_bot_(is_bot),
        total_(settings.warmup + settings.clicks + settings.burst + settings.long_clicks),
        recorder_(total_),
        source_(settings.polls, settings.members) {}

  std::optional<Figures> run(std::string& error) {
    discord_ = tls_.fresh(kHeartbeatInterval);
    recorder_.attach(*discord_);
    const std::string binary = is_bot_ ? settings_.bot_binary : settings_.floor_binary;
    auto env = tls_.env_for(*discord_);
    for (const auto& [name, value] : settings_.extra_env) env[name] = value;
    process_ = e2e::BotProcess::spawn(binary, env, error);
    if (!process_) return std::nullopt;
    const pid_t pid = process_->pid();
    if (is_bot_ && !process_->wait_for_log("INFO", "bot startet successfully", kStartDeadline))
      return fail(error, "the bot did not start");
    if (!standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline))
      return fail(error, "no gateway session");

    Figures f;
    wait_quiet(pid, kQuietSpan, kQuietLimit);
    f.idle = memory(pid).value_or(Memory{});

    if (!sequential(settings_.warmup, nullptr, error)) return std::nullopt;
    wait_quiet(pid, kQuietSpan, kQuietLimit);
    f.warm = memory(pid).value_or(Memory{});

    auto cpu0 = cpu_time(pid);
    if (!sequential(settings_.clicks, &f.latencies_us, error)) return std::nullopt;
    auto cpu1 = cpu_time(pid);
    f.cpu_ms_seq = per_thousand(cpu0, cpu1, settings_.clicks);
    f.p50 = percentile(f.latencies_us, 50);
    f.p99 = percentile(f.latencies_us, 99);
    f.max = f.latencies_us.empty() ? 0 : *std::max_element(f.latencies_us.begin(), f.latencies_us.end());
    double sum = 0;
    for (double v : f.latencies_us) sum += v;
    f.mean = f.latencies_us.empty() ? 0 : sum / static_cast<double>(f.latencies_us.size());

    wait_quiet(pid, kQuietSpan, kQuietLimit);
    std::vector<double> long_latencies;
    cpu0 = cpu_time(pid);
    const auto split0 = cpu_times(pid);
    const auto switches0 = context_switches(pid);
    if (!sequential(settings_.long_clicks, &long_latencies, error, &f.rss_trace)) return std::nullopt;
    cpu1 = cpu_time(pid);
    const auto split1 = cpu_times(pid);
    if (split0 && split1) {
      f.cpu_ms_long_user = per_thousand(split0->user, split1->user, settings_.long_clicks);
      f.cpu_ms_long_system = per_thousand(split0->system, split1->system, settings_.long_clicks);
    }
    const auto switches1 = context_switches(pid);
    if (switches0 && switches1 && settings_.long_clicks > 0)
      f.switches_per_click =
          static_cast<double>(*switches1 - *switches0) / static_cast<double>(settings_.long_clicks);
    f.cpu_ms_long = per_thousand(cpu0, cpu1, settings_.long_clicks);
    f.long_p50 = percentile(long_latencies, 50);
    f.long_p99 = percentile(long_latencies, 99);
    wait_quiet(pid, kQuietSpan, kQuietLimit);
    f.after = memory(pid).value_or(Memory{});

    // Last, so that what a burst leaves in the allocator does not count as growth above.
    cpu0 = cpu_time(pid);
    if (!burst(settings_.burst, f.burst_rate, error)) return std::nullopt;
    cpu1 = cpu_time(pid);
    f.cpu_ms_burst = per_thousand(cpu0, cpu1, settings_.burst);
    wait_quiet(pid, kQuietSpan, kQuietLimit);
    f.after_burst = memory(pid).value_or(Memory{});

    if (const long long d = recorder_.duplicates())
      return fail(error, std::to_string(d) + " clicks answered twice");
    if (const long long u = recorder_.unexpected())
      return fail(error, std::to_string(u) + " unexpected callbacks");
    if (!alive(pid)) return fail(error, "the child ended during the run");

    process_->send_signal(SIGTERM);
    const auto status = process_->wait_exit(kExitDeadline);
    f.exit_status = status ? e2e::BotProcess::describe_status(*status) : "still running after SIGTERM";
    const auto lines = process_->lines();
    for (const auto& line : lines) {
      const auto log = e2e::parse_log_line(line);
      if (log && (log->level == "WARN" || log->level == "ERROR")) ++f.warn_lines;
    }
    if (!settings_.child_log.empty()) {
      std::ofstream out(settings_.child_log + (is_bot_ ? "bot" : "floor") + ".log", std::ios::app);
      for (const auto& line : lines) out << line << '\n';
    }
    process_.reset();
    discord_.reset();
    return f;
  }

 private:
  std::optional<Figures> fail(std::string& error, const std::string& what) {
    error = what;
    if (process_) {
      const auto lines = process_->lines();
      const std::size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
      for (std::size_t i = from; i < lines.size(); ++i) error += "\n  child | " + lines[i];
    }
    return std::nullopt;
  }

  static double per_thousand(std::optional<Seconds> before, std::optional<Seconds> after, long long clicks) {
    if (!before || !after || clicks <= 0) return 0;
    return (*after - *before).count() * 1000.0 * 1000.0 / static_cast<double>(clicks);
  }

  bool check_content(long long index, const std::string& expected, const std::string& got,
                     std::string& error) {
    const std::string& want = is_bot_ ? expected : kFloorContent;
    if (got == want) return true;
    error = "click " + std::to_string(index) + " answered with\n" + got + "\ninstead of\n" + want;
    return false;
  }

  // `n` clicks, each dispatched once the previous one was answered; VmRSS at every tenth into
  // `trace` when given.
  bool sequential(long long n, std::vector<double>* latencies, std::string& error,
                  std::vector<std::pair<long long, std::int64_t>>* trace = nullptr) {
    if (latencies) latencies->reserve(static_cast<std::size_t>(n));
    for (long long k = 0; k < n; ++k) {
      const long long index = next_++;
      auto click = source_.make(index);
      const std::int64_t seq = discord_->dispatch("INTERACTION_CREATE", std::move(click.d));
      if (!recorder_.wait_answered(index + 1, kClickDeadline)) {
        fail(error, "click " + std::to_string(index) + " was not answered");
        return false;
      }
      auto [answer, sent] = recorder_.take(index, seq);
      if (!check_content(index, click.expected, answer.content, error)) return false;
      if (latencies) latencies->push_back(Micros(answer.at - sent).count());
      if (index % kForgetEvery == 0) discord_->forget_dispatches_through(seq);
      if (trace && n >= 10 && (k + 1) % (n / 10) == 0)
        trace->emplace_back(k + 1, memory(process_->pid()).value_or(Memory{}).rss_kib);
    }
    return true;
  }

  // `n` clicks, the first kBurstWindow at once, then topped up as answers come so that at most
  // kBurstWindow are unanswered; `rate` is clicks per second from the first frame sent to the
  // last callback recorded.
  bool burst(long long n, double& rate, std::string& error) {
    if (n <= 0) return true;
    const long long first = next_;
    std::vector<json> ds;
    std::vector<std::string> expected;
    ds.reserve(static_cast<std::size_t>(n));
    for (long long k = 0; k < n; ++k) {
      auto click = source_.make(next_++);
      ds.push_back(std::move(click.d));
      expected.push_back(std::move(click.expected));
    }
    const auto deadline =
        Clock::now() + std::max(kBurstDeadlineMin, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       kBurstDeadlinePerClick * n));
    std::vector<std::int64_t> seqs;
    seqs.reserve(static_cast<std::size_t>(n));
    long long sent = 0;
    while (sent < n) {
      // Room for a refill (or for the rest, when that is less): wait for enough answers.
      const long long batch_min = std::min(kBurstRefill, n - sent);
      const long long need = sent == 0 ? 0 : sent + batch_min - kBurstWindow;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (need > 0 && !recorder_.wait_answered(first + need, std::max(left, std::chrono::milliseconds(0)))) {
        fail(error, "the burst was not answered in full");
        return false;
      }
      const long long room = kBurstWindow - (sent - (recorder_.answered() - first));
      const long long take = std::min(room, n - sent);
      std::vector<json> batch(std::make_move_iterator(ds.begin() + sent),
                              std::make_move_iterator(ds.begin() + sent + take));
      const auto batch_seqs = discord_->dispatch_batch("INTERACTION_CREATE", std::move(batch));
      seqs.insert(seqs.end(), batch_seqs.begin(), batch_seqs.end());
      sent += take;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!recorder_.wait_answered(first + n, std::max(left, std::chrono::milliseconds(0)))) {
      fail(error, "the burst was not answered in full");
      return false;
    }
    Clock::time_point start = Clock::time_point::max(), end{};
    for (long long k = 0; k < n; ++k) {
      auto [answer, dispatched] = recorder_.take(first + k, seqs[static_cast<std::size_t>(k)]);
      if (!check_content(first + k, expected[static_cast<std::size_t>(k)], answer.content, error))
        return false;
      start = std::min(start, dispatched);
      end = std::max(end, answer.at);
    }
    rate = static_cast<double>(n) / Seconds(end - start).count();
    discord_->forget_dispatches_through(seqs.back());
    return true;
  }

  const Settings& settings_;
  const TlsStandin& tls_;
  const bool is_bot_;
  const long long total_;
  Recorder recorder_;
  ClickSource source_;
  long long next_ = 0;
  std::unique_ptr<standin::FakeDiscord> discord_;
  std::unique_ptr<e2e::BotProcess> process_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Figures of several rounds folded into one by the median of each.
Figures fold(const std::vector<Figures>& rounds) {
  if (rounds.size() == 1) return rounds.front();
  Figures out;
  const auto pick = [&](auto member) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(static_cast<double>(member(r)));
    return median(v);
  };
  out.p50 = pick([](const Figures& f) { return f.p50; });
  out.p99 = pick([](const Figures& f) { return f.p99; });
  out.max = pick([](const Figures& f) { return f.max; });
  out.mean = pick([](const Figures& f) { return f.mean; });
  out.long_p50 = pick([](const Figures& f) { return f.long_p50; });
  out.long_p99 = pick([](const Figures& f) { return f.long_p99; });
  out.burst_rate = pick([](const Figures& f) { return f.burst_rate; });
  out.cpu_ms_seq = pick([](const Figures& f) { return f.cpu_ms_seq; });
  out.cpu_ms_burst = pick([](const Figures& f) { return f.cpu_ms_burst; });
  out.cpu_ms_long = pick([](const Figures& f) { return f.cpu_ms_long; });
  out.cpu_ms_long_user = pick([](const Figures& f) { return f.cpu_ms_long_user; });
  out.cpu_ms_long_system = pick([](const Figures& f) { return f.cpu_ms_long_system; });
  out.switches_per_click = pick([](const Figures& f) { return f.switches_per_click; });
  const auto kib = [&](auto member) { return static_cast<std::int64_t>(pick(member)); };
  out.idle.rss_kib = kib([](const Figures& f) { return f.idle.rss_kib; });
  out.idle.hwm_kib = kib([](const Figures& f) { return f.idle.hwm_kib; });
  out.warm.rss_kib = kib([](const Figures& f) { return f.warm.rss_kib; });
  out.warm.hwm_kib = kib([](const Figures& f) { return f.warm.hwm_kib; });
  out.after.rss_kib = kib([](const Figures& f) { return f.after.rss_kib; });
  out.after.hwm_kib = kib([](const Figures& f) { return f.after.hwm_kib; });
  out.after_burst.rss_kib = kib([](const Figures& f) { return f.after_burst.rss_kib; });
  out.after_burst.hwm_kib = kib([](const Figures& f) { return f.after_burst.hwm_kib; });
  out.exit_status = rounds.back().exit_status;
  out.rss_trace = rounds.back().rss_trace;
  out.warn_lines = static_cast<long long>(pick([](const Figures& f) { return f.warn_lines; }));
  return out;
}

// The budgets, as ratios to the floor unless said otherwise; reported, not enforced.
constexpr double kLatencyP50OverFloor = 1.5;
constexpr double kLatencyP99OverFloor = 2.0;
constexpr double kCpuOverFloor = 1.5;
constexpr double kIdleRssOverFloor = 1.2;
constexpr double kBurstPeakOverIdle = 1.3;      // the subject's own VmHWM after the burst / its idle VmRSS
constexpr std::int64_t kGrowthBudgetKib = 512;  // VmRSS growth over the long run (100,000 clicks)

double hwm_over_idle(const Figures& f) {
  return f.idle.rss_kib > 0 ? static_cast<double>(f.after_burst.hwm_kib) / static_cast<double>(f.idle.rss_kib)
                            : 0;
}

void print_subject(const char* name, const Figures& f, const Settings& s) {
  std::printf("%s\n", name);
  std::printf("  latency over %lld sequential clicks: p50 %.1f us, p99 %.1f us, max %.1f us, mean %.1f us\n",
              s.clicks, f.p50, f.p99, f.max, f.mean);
  std::printf("  latency over the long run (%lld clicks): p50 %.1f us, p99 %.1f us\n", s.long_clicks,
              f.long_p50, f.long_p99);
  std::printf("  burst of %lld clicks, at most %lld unanswered at a time: %.0f clicks/s\n", s.burst,
              kBurstWindow, f.burst_rate);
  std::printf(
      "  CPU per 1,000 clicks: %.1f ms sequential, %.1f ms burst, %.1f ms long run (user %.1f, system "
      "%.1f)\n",
      f.cpu_ms_seq, f.cpu_ms_burst, f.cpu_ms_long, f.cpu_ms_long_user, f.cpu_ms_long_system);
  std::printf("  context switches per click (long run): %.2f\n", f.switches_per_click);
  if (!f.rss_trace.empty()) {
    std::printf("  VmRSS KiB during the long run, by clicks:");
    for (const auto& [clicks, kib] : f.rss_trace)
      std::printf(" %lld:%lld", clicks, static_cast<long long>(kib));
    std::printf("\n");
  }
  std::printf(
      "  VmRSS/VmHWM KiB: idle %lld/%lld, after warm-up %lld/%lld, after long run %lld/%lld, after burst "
      "%lld/%lld\n",
      static_cast<long long>(f.idle.rss_kib), static_cast<long long>(f.idle.hwm_kib),
      static_cast<long long>(f.warm.rss_kib), static_cast<long long>(f.warm.hwm_kib),
      static_cast<long long>(f.after.rss_kib), static_cast<long long>(f.after.hwm_kib),
      static_cast<long long>(f.after_burst.rss_kib), static_cast<long long>(f.after_burst.hwm_kib));
  if (f.idle.rss_kib > 0)
    std::printf("  VmHWM after burst / VmRSS idle: %.2fx (target <= %.2fx: %s)\n", hwm_over_idle(f),
                kBurstPeakOverIdle, hwm_over_idle(f) <= kBurstPeakOverIdle ? "met" : "MISSED");
  std::printf("  end: %s; WARN/ERROR lines: %lld\n", f.exit_status.c_str(), f.warn_lines);
}

void print_comparison(const Figures& bot, const Figures& floor, const Settings& s) {
  std::printf("\nbot / floor                     bot        floor      ratio   target\n");
  const auto row = [](const char* what, double b, double fl, const char* unit, double limit,
                      bool lower_better) {
    const double ratio = fl > 0 ? b / fl : 0;
    const bool met = lower_better ? ratio <= limit : ratio >= limit;
    char target[48] = "";
    if (limit > 0)
      std::snprintf(target, sizeof target, "%s %.2fx  %s", lower_better ? "<=" : ">=", limit,
                    met ? "met" : "MISSED");
    std::printf("  %-28s %9.1f  %9.1f  %6.2fx   %s  (%s)\n", what, b, fl, ratio, target, unit);
  };
  row("latency p50", bot.p50, floor.p50, "us", kLatencyP50OverFloor, true);
  row("latency p99", bot.p99, floor.p99, "us", kLatencyP99OverFloor, true);
  row("latency max", bot.max, floor.max, "us", 0, true);
  row("long-run latency p50", bot.long_p50, floor.long_p50, "us", 0, true);
  row("long-run latency p99", bot.long_p99, floor.long_p99, "us", 0, true);
  row("burst rate", bot.burst_rate, floor.burst_rate, "clicks/s", 0, false);
  row("CPU / 1,000 clicks (long)", bot.cpu_ms_long, floor.cpu_ms_long, "ms", kCpuOverFloor, true);
  row("  of which user", bot.cpu_ms_long_user, floor.cpu_ms_long_user, "ms", 0, true);
  row("  of which system", bot.cpu_ms_long_system, floor.cpu_ms_long_system, "ms", 0, true);
  row("CPU / 1,000 clicks (seq)", bot.cpu_ms_seq, floor.cpu_ms_seq, "ms", 0, true);
  row("CPU / 1,000 clicks (burst)", bot.cpu_ms_burst, floor.cpu_ms_burst, "ms", 0, true);
  row("context switches / click", bot.switches_per_click, floor.switches_per_click, "", 0, true);
  row("VmRSS idle", static_cast<double>(bot.idle.rss_kib), static_cast<double>(floor.idle.rss_kib), "KiB",
      kIdleRssOverFloor, true);
  row("VmHWM after long run", static_cast<double>(bot.after.hwm_kib),
      static_cast<double>(floor.after.hwm_kib), "KiB", 0, true);
  row("VmHWM after burst", static_cast<double>(bot.after_burst.hwm_kib),
      static_cast<double>(floor.after_burst.hwm_kib), "KiB", 0, true);
  const auto growth = [](const Figures& f) { return f.after.rss_kib - f.warm.rss_kib; };
  const auto growth_idle = [](const Figures& f) { return f.after.rss_kib - f.idle.rss_kib; };
  std::printf("  %-28s %9lld  %9lld  KiB      bot <= %lld KiB  %s\n",
              ("RSS growth over " + std::to_string(s.long_clicks) + " clicks").c_str(),
              static_cast<long long>(growth(bot)), static_cast<long long>(growth(floor)),
              static_cast<long long>(kGrowthBudgetKib), growth(bot) <= kGrowthBudgetKib ? "met" : "MISSED");
  std::printf("  %-28s %9lld  %9lld  KiB      (from idle, warm-up included)\n", "RSS growth since idle",
              static_cast<long long>(growth_idle(bot)), static_cast<long long>(growth_idle(floor)));
  std::printf("  %-28s %8.2fx  %8.2fx           bot <= %.2fx   %s\n", "VmHWM after burst / idle RSS",
              hwm_over_idle(bot), hwm_over_idle(floor), kBurstPeakOverIdle,
              hwm_over_idle(bot) <= kBurstPeakOverIdle ? "met" : "MISSED");

  const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  const auto ratio = [](double b, double fl) { return fl > 0 ? b / fl : 0; };
  std::printf("\nbudgets of this run (reported, not enforced)\n");
  std::printf("  latency p50 <= %.1fx floor: %.2fx %s\n", kLatencyP50OverFloor, ratio(bot.p50, floor.p50),
              verdict(ratio(bot.p50, floor.p50) <= kLatencyP50OverFloor));
  std::printf("  latency p99 <= %.1fx floor: %.2fx %s\n", kLatencyP99OverFloor, ratio(bot.p99, floor.p99),
              verdict(ratio(bot.p99, floor.p99) <= kLatencyP99OverFloor));
  std::printf("  CPU per 1,000 clicks (long run) <= %.1fx floor: %.2fx %s\n", kCpuOverFloor,
              ratio(bot.cpu_ms_long, floor.cpu_ms_long),
              verdict(ratio(bot.cpu_ms_long, floor.cpu_ms_long) <= kCpuOverFloor));
  const double idle_ratio =
      ratio(static_cast<double>(bot.idle.rss_kib), static_cast<double>(floor.idle.rss_kib));
  std::printf("  VmRSS idle <= %.1fx floor: %.2fx %s\n", kIdleRssOverFloor, idle_ratio,
              verdict(idle_ratio <= kIdleRssOverFloor));
  std::printf("  VmRSS growth over %lld clicks <= %lld KiB: %lld KiB %s\n", s.long_clicks,
              static_cast<long long>(kGrowthBudgetKib), static_cast<long long>(growth(bot)),
              verdict(growth(bot) <= kGrowthBudgetKib));
  std::printf("  VmHWM after the burst <= %.1fx own idle VmRSS: %.2fx %s\n", kBurstPeakOverIdle,
              hwm_over_idle(bot), verdict(hwm_over_idle(bot) <= kBurstPeakOverIdle));
}

// With several rounds the machine's load may drift between them; the bot and the floor of one
// round ran back to back, so their ratio is the steadier figure.
void print_round_ratios(const std::vector<Figures>& bot, const std::vector<Figures>& floor) {
  const std::size_t n = std::min(bot.size(), floor.size());
  if (n < 2) return;
  struct Metric {
    const char* name;
    double (*value)(const Figures&);
  };
  const Metric metrics[] = {
      {"latency p50", [](const Figures& f) { return f.p50; }},
      {"latency p99", [](const Figures& f) { return f.p99; }},
      {"CPU / 1,000 clicks (long)", [](const Figures& f) { return f.cpu_ms_long; }},
      {"VmRSS idle", [](const Figures& f) { return static_cast<double>(f.idle.rss_kib); }},
      {"burst rate", [](const Figures& f) { return f.burst_rate; }},
  };
  std::printf("\nbot / floor round by round        ");
  for (std::size_t r = 0; r < n; ++r) std::printf("  round %zu", r + 1);
  std::printf("   median\n");
  for (const auto& m : metrics) {
    std::vector<double> ratios;
    std::printf("  %-32s", m.name);
    for (std::size_t r = 0; r < n; ++r) {
      const double fl = m.value(floor[r]);
      ratios.push_back(fl > 0 ? m.value(bot[r]) / fl : 0);
      std::printf("  %6.2fx", ratios.back());
    }
    std::printf("  %6.2fx\n", median(ratios));
  }
}

bool parse_args(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::optional<std::string> v;
    const auto count = [&](const char* name, long long& out, long long min) {
      v = flag_value(argc, argv, i, name);
      if (!v) return false;
      if (!parse_count(*v, out, min, 10'000'000)) {
        std::fprintf(stderr, "--%s wants a number >= %lld\n", name, min);
        std::exit(2);
      }
      return true;
    };
    if (count("warmup", s.warmup, 0) || count("clicks", s.clicks, 1) || count("burst", s.burst, 0) ||
        count("long", s.long_clicks, 0) || count("polls", s.polls, 1) || count("members", s.members, 1) ||
        count("rounds", s.rounds, 1))
      continue;
    if ((v = flag_value(argc, argv, i, "only"))) {
      s.only = *v;
      if (s.only != "bot" && s.only != "floor") return false;
    } else if ((v = flag_value(argc, argv, i, "bot"))) {
      s.bot_binary = *v;
    } else if ((v = flag_value(argc, argv, i, "floor"))) {
      s.floor_binary = *v;
    } else if ((v = flag_value(argc, argv, i, "child-log"))) {
      s.child_log = *v;
    } else if ((v = flag_value(argc, argv, i, "env"))) {
      const auto eq = v->find('=');
      if (eq == std::string::npos || eq == 0) return false;
      s.extra_env[v->substr(0, eq)] = v->substr(eq + 1);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse_args(argc, argv, settings)) {
    std::fprintf(
        stderr,
        "usage: e2e_bench [--warmup N] [--clicks N] [--burst N] [--long N] [--polls N] [--members N]\n"
        "                 [--rounds N] [--only bot|floor] [--bot PATH] [--floor PATH]\n"
        "                 [--env NAME=VALUE]... [--child-log PREFIX]\n");
    return 2;
  }
  std::string error;
  auto tls = TlsStandin::create(error);
  if (!tls) {
    std::fprintf(stderr, "e2e_bench: PKI: %s\n", error.c_str());
    return 1;
  }
  std::printf(
      "e2e_bench: warm-up %lld, sequential %lld, burst %lld (at most %lld unanswered), long run %lld clicks; "
      "%lld polls, %lld members; %lld round(s); nproc %u\n",
      settings.warmup, settings.clicks, settings.burst, kBurstWindow, settings.long_clicks, settings.polls,
      settings.members, settings.rounds, std::thread::hardware_concurrency());
  std::fflush(stdout);

  std::vector<Figures> bot_rounds, floor_rounds;
  for (long long round = 0; round < settings.rounds; ++round) {
    for (const bool is_bot : {true, false}) {
      if (settings.only == (is_bot ? "floor" : "bot")) continue;
      SubjectRun run(settings, *tls, is_bot);
      auto figures = run.run(error);
      if (!figures) {
        std::fprintf(stderr, "e2e_bench: %s, round %lld: %s\n", is_bot ? "bot" : "floor", round + 1,
                     error.c_str());
        return 1;
      }
      if (settings.rounds > 1) {
        char title[64];
        std::snprintf(title, sizeof title, "%s, round %lld", is_bot ? "bot" : "floor", round + 1);
        print_subject(title, *figures, settings);
        std::fflush(stdout);
      }
      (is_bot ? bot_rounds : floor_rounds).push_back(std::move(*figures));
    }
  }
  std::printf("\n");
  const char* folded = settings.rounds > 1 ? " (median of the rounds)" : "";
  if (!bot_rounds.empty()) print_subject((std::string("bot") + folded).c_str(), fold(bot_rounds), settings);
  if (!floor_rounds.empty())
    print_subject((std::string("floor") + folded).c_str(), fold(floor_rounds), settings);
  if (!bot_rounds.empty() && !floor_rounds.empty())
    print_comparison(fold(bot_rounds), fold(floor_rounds), settings);
  print_round_ratios(bot_rounds, floor_rounds);
  return 0;
}
