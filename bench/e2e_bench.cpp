// e2e_bench: the built bot binary against the local Discord stand-in over TLS on loopback, and
// the floor client (the least a client must do) against a fresh stand-in with the same
// settings, one after the other; the bot's figures are reported as ratios to the floor's, and
// to those of another build of the bot (--before) run beside it.
//
// Per subject: start-up, memory idle; a warm-up; click latency over sequential clicks (from the
// stand-in handing the dispatch to its writer to it recording the callback); a long run of
// sequential clicks for CPU time per 1,000 clicks and memory growth; last a burst: clicks
// dispatched as fast as the subject answers them with at most kBurstWindow unanswered at a time
// (clicks per second until all are answered, and the memory peak). The stand-in sends what
// Discord sends a bot in a guild beside the clicks (GUILD_CREATE, MESSAGE_UPDATE after each
// edit). Every bot answer is checked against an independent model of the poll; a broken run
// exits 1. Targets are reported, not enforced.
//
// Then the storms (e2e_storms.h) for each bot build: a fresh process with a 1 s heartbeat, every
// REST answer held by the stand-in, many distinct members clicking at once; --storm-hold-ms
// replaces every storm's hold (0 over a real delayed link, whose round trip --round-trip-ms
// names for the budgets), and --link-hook runs `CMD <port> <resume port>` before each subject
// starts (scripts/storm-link.sh forwards the ports across its link).
//
//   e2e_bench [--warmup N] [--clicks N] [--burst N] [--long N] [--polls N] [--members N]
//             [--rounds N] [--only bot|floor] [--bot PATH] [--floor PATH] [--env NAME=VALUE]...
//             [--child-log PREFIX] [--before PATH] [--no-loopback] [--storms a,b,c,d,e,burst|none]
//             [--storm-hold-ms N] [--round-trip-ms N] [--storm-heartbeat-ms N] [--link-hook CMD]
//             [--metrics] [--proxy] [--no-alloc-count]
// --proxy also measures the bot behind a tinyproxy on loopback (the loopback phases only; the
// storms through a proxy are an end-to-end test).
// Each subject runs with alloc_count.cpp preloaded, which counts its heap allocations (a relaxed
// atomic add on each, the same for every subject); --no-alloc-count runs them without it.
// --env adds to every subject's environment; --child-log appends each subject's standard error
// to PREFIXbot.log, PREFIXbefore.log and PREFIXfloor.log.
// E2E_STORM_TRACE=FILE appends a line per answered storm click to FILE: its interaction ID, when
// the stand-in handed it to its writer and when it recorded the answer (ms from the storm's
// start), for a timeline beside a packet capture.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/http_get.h"
#include "e2e/tinyproxy.h"
#include "e2e_storms.h"
#include "e2e_support.h"

#ifndef BOT_BINARY
#error "BOT_BINARY must name the built attendance-bot executable"
#endif
#ifndef FLOOR_BINARY
#error "FLOOR_BINARY must name the built floor_client executable"
#endif
#ifndef ALLOC_COUNT_LIB
#error "ALLOC_COUNT_LIB must name the built alloc_count library"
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
// The storms' Hello interval: short, so that every storm spans several beats.
constexpr std::chrono::milliseconds kStormHeartbeat = 1000ms;
// Interaction ids are snowflakes of the moment the click is made (the bot counts a click's age
// from its id, as Discord counts its window), with the click's number in the low 22 bits (the
// worker, process and increment bits, reference.md), so a run holds at most this many clicks.
constexpr long long kMaxClicks = static_cast<long long>(kSnowflakeLowBits);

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
  std::string before_binary;  // another build of the bot, measured beside it (--before)
  bool loopback = true;       // the phases above; --no-loopback runs the storms alone
  std::string storms = "a,b,c,d,e,burst";  // which storms (kStorms), "none" for none
  std::optional<std::chrono::milliseconds> storm_hold;  // instead of each storm's own hold
  std::optional<std::chrono::milliseconds> round_trip;  // the network's, for the /schedule budget
  std::chrono::milliseconds storm_heartbeat = kStormHeartbeat;
  std::string link_hook;  // run with the stand-in's two ports before each subject starts
  // Also the bot with its operators' endpoint on, scraped every second (--metrics).
  bool metrics_subject = false;
  // Also the bot behind a tinyproxy on loopback, every connection through its tunnel (--proxy).
  bool proxy_subject = false;
  // Preloaded into every subject to count its heap allocations; empty: not counted (--no-alloc-count).
  std::string alloc_lib = ALLOC_COUNT_LIB;
};

// A subject's heap allocations as alloc_count.cpp counts them: two 64-bit counters in a file
// both processes map. Nothing when the file could not be made.
class AllocCounter {
 public:
  AllocCounter() {
    char path[] = "/tmp/e2e-alloc-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return;
    path_ = path;
    void* p = MAP_FAILED;
    if (::ftruncate(fd, kSize) == 0) p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p != MAP_FAILED) counters_ = static_cast<const volatile std::uint64_t*>(p);
  }
  ~AllocCounter() {
    if (counters_) ::munmap(const_cast<std::uint64_t*>(counters_), kSize);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  AllocCounter(const AllocCounter&) = delete;
  AllocCounter& operator=(const AllocCounter&) = delete;

  const std::string& path() const { return path_; }
  struct Count {
    std::uint64_t allocations = 0;
    std::uint64_t bytes = 0;
  };
  std::optional<Count> read() const {
    if (!counters_) return std::nullopt;
    return Count{__atomic_load_n(&counters_[0], __ATOMIC_RELAXED), __atomic_load_n(&counters_[1], __ATOMIC_RELAXED)};
  }

 private:
  static constexpr std::size_t kSize = 2 * sizeof(std::uint64_t);
  std::string path_;
  const volatile std::uint64_t* counters_ = nullptr;
};

// What Prometheus does to the bot with the endpoint on: GET /metrics every second, on a thread
// of its own, until destroyed.
class Scraper {
 public:
  static constexpr std::chrono::seconds kInterval{1};  // the scrape interval the budget names
  explicit Scraper(std::uint16_t port)
      : thread_([this, port] {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, kInterval, [&] { return stop_; })) {
            lock.unlock();
            if (const auto got = e2e::http_get(port, "/metrics"); got && got->status == 200) ++scrapes_;
            lock.lock();
          }
        }) {}
  ~Scraper() {
    {
      const std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  long long scrapes() const { return scrapes_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<long long> scrapes_{0};
  std::thread thread_;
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
  double allocs_per_click = 0;    // heap allocations, long run (alloc_count.cpp); 0: not counted
  double alloc_kib_per_click = 0;  // the bytes they asked for
  Memory idle, warm, after, after_burst;
  std::vector<std::pair<long long, std::int64_t>> rss_trace;  // long run: (clicks, VmRSS KiB)
  std::string exit_status;
  long long warn_lines = 0;  // WARN and ERROR records of the bot
  long long scrapes = 0;     // bot+metrics: answered scrapes of /metrics during the run
};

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
    std::string id;
  };

  // The text the model says poll `poll` holds after every click made so far.
  const std::string& text(long long poll) const { return texts_[static_cast<std::size_t>(poll)]; }

  Click make(long long index) {
    const auto poll = static_cast<std::size_t>(index % static_cast<long long>(texts_.size()));
    const auto& member = members_[rng_.next() % members_.size()];
    const bool attend = rng_.next() % 2 == 0;
    const std::string id = snowflake_numbered(static_cast<std::uint64_t>(index));
    Click click{standin::component_interaction(id, "tok-" + id, attend ? "attend" : "noattend",
                                               poll_message_id(static_cast<int>(poll)), texts_[poll], member),
                rewrite(texts_[poll], member.username, attend ? kAttending : kNotAttending), id};
    texts_[poll] = click.expected;
    return click;
  }

 private:
  std::vector<standin::Member> members_;
  std::vector<std::string> texts_;
  Lcg rng_;
};

// What the stand-in saw, from its observers (io thread) to the driver.
class Recorder {
 public:
  explicit Recorder(long long total)
      : answers_(static_cast<std::size_t>(total)), ids_(static_cast<std::size_t>(total)) {}

  void attach(standin::FakeDiscord& discord) {
    discord.set_dispatch_observer([this](std::int64_t seq, const std::string&, Clock::time_point at) {
      std::lock_guard lock(mu_);
      const auto index = static_cast<std::size_t>(seq);
      if (sent_.size() <= index) sent_.resize(index + 1 + sent_.size() / 2);
      if (sent_[index] == Clock::time_point{}) sent_[index] = at;
    });
    discord.set_callback_observer([this](const standin::Callback& callback, Clock::time_point at) {
      std::uint64_t id = 0;
      const auto& text = callback.interaction_id;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      std::string content;
      const auto& data = callback.body.contains("data") ? callback.body["data"] : json();
      if (data.is_object() && data.contains("content") && data["content"].is_string())
        content = data["content"].get<std::string>();
      {
        std::lock_guard lock(mu_);
        const auto index = static_cast<std::size_t>(id % static_cast<std::uint64_t>(kMaxClicks));
        if (ec != std::errc{} || end != text.data() + text.size() || index >= answers_.size() ||
            ids_[index] != text) {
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

  // Click `index` goes out with interaction id `id`; call before dispatching it.
  void expect(long long index, const std::string& id) {
    std::lock_guard lock(mu_);
    ids_[static_cast<std::size_t>(index)] = id;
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
  std::vector<std::string> ids_;         // by click number: its interaction id
  long long answered_ = 0;
  long long unexpected_ = 0;
};

class SubjectRun {
 public:
  // `name`: "bot", "before" (another build of the bot) or "floor".
  SubjectRun(const Settings& settings, const TlsStandin& tls, std::string name, std::string binary)
      : settings_(settings),
        tls_(tls),
        name_(std::move(name)),
        binary_(std::move(binary)),
        is_bot_(name_ != "floor"),
        total_(settings.warmup + settings.clicks + settings.burst + settings.long_clicks),
        recorder_(total_),
        source_(settings.polls, settings.members) {}

  std::optional<Figures> run(std::string& error) {
    if (total_ > kMaxClicks) return fail(error, "more clicks than interaction ids can number");
    discord_ = tls_.fresh(kHeartbeatInterval);
    recorder_.attach(*discord_);
    auto env = tls_.env_for(*discord_);
    for (const auto& [name, value] : settings_.extra_env) env[name] = value;
    if (!settings_.alloc_lib.empty() && !allocs_.path().empty()) {
      env["LD_PRELOAD"] = settings_.alloc_lib;
      env["ALLOC_COUNT_FILE"] = allocs_.path();
    }
    const std::uint16_t metrics_port = e2e::free_port();
    if (name_ == "bot+metrics") env["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(metrics_port);
    if (name_ == "bot+proxy") {
      proxy_ = std::make_unique<e2e::Tinyproxy>(
          e2e::Tinyproxy::Config{{discord_->port(), discord_->resume_port()}, std::nullopt});
      if (!proxy_->ok()) return fail(error, "tinyproxy did not start (is it installed?)");
      env["HTTPS_PROXY"] = proxy_->url();
    }
    process_ = e2e::BotProcess::spawn(binary_, env, error);
    if (!process_) return std::nullopt;
    const pid_t pid = process_->pid();
    if (is_bot_ && !process_->wait_for_log("INFO", "bot startet successfully", kStartDeadline))
      return fail(error, "the bot did not start");
    std::optional<Scraper> scraper;
    if (name_ == "bot+metrics") scraper.emplace(metrics_port);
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
    const auto allocs0 = allocs_.read();
    if (!sequential(settings_.long_clicks, &long_latencies, error, &f.rss_trace)) return std::nullopt;
    const auto allocs1 = allocs_.read();
    if (allocs0 && allocs1 && allocs1->allocations > 0 && settings_.long_clicks > 0) {
      const auto clicks = static_cast<double>(settings_.long_clicks);
      f.allocs_per_click = static_cast<double>(allocs1->allocations - allocs0->allocations) / clicks;
      f.alloc_kib_per_click = static_cast<double>(allocs1->bytes - allocs0->bytes) / 1024.0 / clicks;
    }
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
    if (scraper) {
      f.scrapes = scraper->scrapes();
      scraper.reset();
    }

    process_->send_signal(SIGTERM);
    const auto status = process_->wait_exit(kExitDeadline);
    f.exit_status = status ? e2e::BotProcess::describe_status(*status) : "still running after SIGTERM";
    const auto lines = process_->lines();
    for (const auto& line : lines) {
      const auto log = e2e::parse_log_line(line);
      if (log && (log->level == "WARN" || log->level == "ERROR")) ++f.warn_lines;
    }
    if (!settings_.child_log.empty()) {
      std::ofstream out(settings_.child_log + name_ + ".log", std::ios::app);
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
      recorder_.expect(index, click.id);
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
    std::vector<std::string> expected;
    expected.reserve(static_cast<std::size_t>(n));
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
      // Made just before they go out: a click's id carries the moment it was made.
      std::vector<json> batch;
      batch.reserve(static_cast<std::size_t>(take));
      for (long long k = 0; k < take; ++k) {
        const long long index = next_++;
        auto click = source_.make(index);
        recorder_.expect(index, click.id);
        batch.push_back(std::move(click.d));
        expected.push_back(std::move(click.expected));
      }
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
      // A bot may fold the clicks waiting on one poll into one text that all of them get, so
      // only the floor's fixed text is checked click by click here; the bot's are checked below
      // by the text each poll ends with.
      if (!is_bot_ && !check_content(first + k, expected[static_cast<std::size_t>(k)], answer.content, error))
        return false;
      start = std::min(start, dispatched);
      end = std::max(end, answer.at);
    }
    for (long long p = 0; is_bot_ && p < settings_.polls; ++p) {
      const auto shown = discord_->message_content(poll_message_id(static_cast<int>(p)));
      if (!check_content(first, source_.text(p), shown.value_or("(no text)"), error)) {
        error = "after the burst, poll " + std::to_string(p) + ": " + error;
        return false;
      }
    }
    rate = static_cast<double>(n) / Seconds(end - start).count();
    discord_->forget_dispatches_through(seqs.back());
    return true;
  }

  const Settings& settings_;
  const TlsStandin& tls_;
  const std::string name_;
  const std::string binary_;
  const bool is_bot_;
  const long long total_;
  AllocCounter allocs_;
  Recorder recorder_;
  ClickSource source_;
  long long next_ = 0;
  std::unique_ptr<standin::FakeDiscord> discord_;
  std::unique_ptr<e2e::Tinyproxy> proxy_;  // bot+proxy: outlives the process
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
  out.allocs_per_click = pick([](const Figures& f) { return f.allocs_per_click; });
  out.alloc_kib_per_click = pick([](const Figures& f) { return f.alloc_kib_per_click; });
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
// A click near the transport's own cost: CPU and latency close to the floor's, few wake-ups and
// allocations beyond the frames' own.
constexpr double kLatencyP50OverFloor = 1.1;
constexpr double kLatencyP99OverFloor = 2.0;
constexpr double kCpuOverFloor = 1.2;
constexpr double kIdleRssOverFloor = 1.2;
constexpr std::int64_t kIdleRssBudgetKib = 11776;  // 11.5 MiB
constexpr double kSwitchesPerClick = 2.3;
constexpr double kAllocsPerClick = 40;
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
  if (f.allocs_per_click > 0)
    std::printf("  heap allocations per click (long run): %.1f, %.1f KiB\n", f.allocs_per_click,
                f.alloc_kib_per_click);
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
  row("heap allocations / click", bot.allocs_per_click, floor.allocs_per_click, "", 0, true);
  row("heap KiB / click", bot.alloc_kib_per_click, floor.alloc_kib_per_click, "KiB", 0, true);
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
  std::printf("  VmRSS idle <= %lld KiB: %lld KiB %s\n", static_cast<long long>(kIdleRssBudgetKib),
              static_cast<long long>(bot.idle.rss_kib), verdict(bot.idle.rss_kib <= kIdleRssBudgetKib));
  std::printf("  context switches per click (long run) <= %.1f: %.2f %s (floor %.2f)\n", kSwitchesPerClick,
              bot.switches_per_click, verdict(bot.switches_per_click <= kSwitchesPerClick), floor.switches_per_click);
  if (bot.allocs_per_click > 0)
    std::printf("  heap allocations per click (long run) <= %.0f: %.1f %s (floor %.1f)\n", kAllocsPerClick,
                bot.allocs_per_click, verdict(bot.allocs_per_click <= kAllocsPerClick), floor.allocs_per_click);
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
      {"CPU / 1,000 clicks (seq)", [](const Figures& f) { return f.cpu_ms_seq; }},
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

// ---- storms ----

// The storms by name: (a) 200 clicks on one poll at a 60 ms hold, with a /schedule 0.2 s in;
// (b) 60 clicks at 250 ms; (c) 1,000 clicks over 5 polls at 60 ms; (d) 600 clicks on one poll at
// 250 ms (more names than fit: the rest are told the poll is full); (e) 1,000 clicks over 5 polls
// at 250 ms; and a burst of 2,000 clicks over 20 polls with nothing held, far above the 1,024
// clicks the bot's queue once held.
const std::vector<StormPlan> kStorms = {
    {"a", 60ms, 200, 1, 200ms},
    {"b", 250ms, 60, 1, std::nullopt},
    {"c", 60ms, 1000, 5, std::nullopt},
    {"d", 250ms, 600, 1, std::nullopt},
    {"e", 250ms, 1000, 5, std::nullopt},
    {"burst", 0ms, 2000, 20, std::nullopt},
};

// The storms' budgets: every click answered within its window and listed; p99 of the 200-click
// storm at most 1 s; a /schedule inside it answered within two round trips and 100 ms; no gap
// between heartbeats above the interval + 10 % + 50 ms; VmRSS after the storms at most 1.3x idle.
constexpr std::chrono::milliseconds kStormP99Budget = 1000ms;
constexpr std::chrono::milliseconds kScheduleBudgetExtra = 100ms;
constexpr double kHeartbeatSlackFraction = 0.10;
constexpr std::chrono::milliseconds kHeartbeatSlack = 50ms;
constexpr double kAfterStormsOverIdle = 1.3;
// Threads beyond the idle count that a design without a thread per request may still start
// (a pool's io thread, the resolver's); a thread per request shows as tens or hundreds.
constexpr int kThreadAllowance = 4;

std::optional<std::vector<StormPlan>> storm_plans(const Settings& s) {
  std::vector<StormPlan> plans;
  if (s.storms == "none") return plans;
  std::stringstream names(s.storms);
  std::string name;
  while (std::getline(names, name, ',')) {
    const auto it = std::find_if(kStorms.begin(), kStorms.end(), [&](const StormPlan& p) { return p.name == name; });
    if (it == kStorms.end()) return std::nullopt;
    plans.push_back(*it);
    if (s.storm_hold) plans.back().hold = *s.storm_hold;
  }
  return plans;
}

void print_storms(const char* subject, const StormRunFigures& r) {
  const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  const double beat_budget_ms =
      std::chrono::duration<double, std::milli>(r.heartbeat_interval).count() * (1 + kHeartbeatSlackFraction) +
      static_cast<double>(kHeartbeatSlack.count());
  std::printf("\n%s: storms (every REST answer held; distinct members clicking `attend` on fresh polls)\n", subject);
  std::printf("  storm  hold   clicks polls  answered  refused        never  listed  p50 ms   p99 ms   max ms  "
              "settled ms  beat gap ms  threads\n");
  for (const auto& f : r.storms) {
    std::string refused;
    for (const auto& [code, n] : f.refused) refused += std::to_string(n) + "x" + std::to_string(code) + " ";
    if (refused.empty()) refused = "0";
    std::printf("  %-6s %4lld ms %6d %5d  %8d  %-13s %6d  %6d  %7.1f  %7.1f  %7.1f  %10.1f  %11.1f  %7d\n",
                f.plan.name.c_str(), static_cast<long long>(f.plan.hold.count()), f.plan.clicks, f.plan.polls,
                f.answered, refused.c_str(), f.never, f.listed, f.p50_ms, f.p99_ms, f.max_ms, f.settled_ms,
                f.heartbeat_gap_ms, f.threads_max);
  }
  std::printf("  threads idle %d; VmRSS idle %lld KiB, at once after the storms %lld KiB, after the storms (pool "
              "settled) %lld KiB (VmHWM %lld KiB); %s\n",
              r.threads_idle, static_cast<long long>(r.idle.rss_kib), static_cast<long long>(r.at_once.rss_kib),
              static_cast<long long>(r.after.rss_kib), static_cast<long long>(r.after.hwm_kib), r.exit_status.c_str());
  std::printf("  budgets\n");
  int threads_max = 0;
  double widest_beat = 0;
  for (const auto& f : r.storms) {
    const bool all = f.answered == f.plan.clicks;
    // Those told the poll is full are answered, and not listed.
    const int fit = f.plan.clicks - f.told_full;
    const bool listed = f.listed == fit && f.listed_twice == 0;
    std::printf("    %-6s all %d answered within 3 s: %s; all %d that fit listed: %s (%d, %d twice, %d told full)",
                f.plan.name.c_str(), f.plan.clicks, verdict(all), fit, verdict(listed), f.listed, f.listed_twice,
                f.told_full);
    if (f.plan.name == "a")
      std::printf("; p99 <= %lld ms: %.1f ms %s", static_cast<long long>(kStormP99Budget.count()), f.p99_ms,
                  verdict(f.p99_ms <= static_cast<double>(kStormP99Budget.count())));
    std::printf("\n");
    if (f.plan.schedule_after) {
      const auto trip = std::max(f.plan.hold, r.round_trip);
      const double budget = static_cast<double>((2 * trip + kScheduleBudgetExtra).count());
      if (f.schedule_ms)
        std::printf("    %-6s /schedule %lld ms in: answered after %.1f ms (budget %.0f ms: %s)\n", f.plan.name.c_str(),
                    static_cast<long long>(f.plan.schedule_after->count()), *f.schedule_ms, budget,
                    verdict(*f.schedule_ms <= budget));
      else
        std::printf("    %-6s /schedule %lld ms in: never answered (MISSED)\n", f.plan.name.c_str(),
                    static_cast<long long>(f.plan.schedule_after->count()));
    }
    threads_max = std::max(threads_max, f.threads_max);
    widest_beat = std::max(widest_beat, f.heartbeat_gap_ms);
  }
  std::printf("    widest heartbeat gap %.1f ms <= %.1f ms (interval + 10 %% + 50 ms): %s\n", widest_beat,
              beat_budget_ms, verdict(widest_beat <= beat_budget_ms));
  const double after_ratio =
      r.idle.rss_kib > 0 ? static_cast<double>(r.after.rss_kib) / static_cast<double>(r.idle.rss_kib) : 0;
  std::printf("    VmRSS after the storms <= %.1fx idle: %.2fx %s\n", kAfterStormsOverIdle, after_ratio,
              verdict(after_ratio <= kAfterStormsOverIdle));
  std::printf("    no thread per request: %d threads idle, at most %d during the storms: %s\n", r.threads_idle,
              threads_max, verdict(threads_max <= r.threads_idle + kThreadAllowance));
}

// The bot against its build before the rework, both beside the floor, all from one run.
constexpr double kOverBefore = 1.2;  // sequential latency p50 and CPU per 1,000 clicks

void print_against_before(const Figures& bot, const Figures& before, const Figures* floor) {
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf("\nbot / before (the build before the rework), same run%s\n", floor ? "; each over the floor beside" : "");
  std::printf("                                 bot     before   bot/before   budget             bot/floor  before/floor\n");
  const auto row = [&](const char* what, double b, double o, double fl, double limit) {
    char target[40] = "";
    if (limit > 0)
      std::snprintf(target, sizeof target, "<= %.1fx %s", limit, ratio(b, o) <= limit ? "met" : "MISSED");
    if (floor)
      std::printf("  %-28s %9.1f  %9.1f  %8.2fx   %-16s   %7.2fx  %7.2fx\n", what, b, o, ratio(b, o), target,
                  ratio(b, fl), ratio(o, fl));
    else
      std::printf("  %-28s %9.1f  %9.1f  %8.2fx   %s\n", what, b, o, ratio(b, o), target);
  };
  const Figures none;
  const Figures& fl = floor ? *floor : none;
  row("latency p50 (us)", bot.p50, before.p50, fl.p50, kOverBefore);
  row("latency p99 (us)", bot.p99, before.p99, fl.p99, 0);
  row("CPU / 1,000 clicks long (ms)", bot.cpu_ms_long, before.cpu_ms_long, fl.cpu_ms_long, kOverBefore);
  row("CPU / 1,000 clicks seq (ms)", bot.cpu_ms_seq, before.cpu_ms_seq, fl.cpu_ms_seq, 0);
  row("VmRSS idle (KiB)", static_cast<double>(bot.idle.rss_kib), static_cast<double>(before.idle.rss_kib),
      static_cast<double>(fl.idle.rss_kib), 0);
  row("burst rate (clicks/s)", bot.burst_rate, before.burst_rate, fl.burst_rate, 0);
  row("context switches / click", bot.switches_per_click, before.switches_per_click, fl.switches_per_click, 0);
  row("heap allocations / click", bot.allocs_per_click, before.allocs_per_click, fl.allocs_per_click, 0);
}


std::optional<std::chrono::milliseconds> millis(const std::string& text) {
  long long ms = 0;
  if (!parse_count(text, ms, 0, 600'000)) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// The operators' endpoint on and scraped every second against off, and the tree before, same run.
void print_metrics_cost(std::map<std::string, std::vector<Figures>>& rounds) {
  // CPU and latency within 5 % of the endpoint off; memory within 512 KiB.
  constexpr double kOverOff = 1.05;
  constexpr std::int64_t kRssOverOffKib = 512;
  const Figures off = fold(rounds["bot"]);
  const Figures on = fold(rounds["bot+metrics"]);
  long long scrapes = 0;
  for (const auto& f : rounds["bot+metrics"]) scrapes += f.scrapes;
  const bool has_before = !rounds["before"].empty();
  const Figures before = has_before ? fold(rounds["before"]) : Figures{};
  std::printf("\nendpoint on (scraped every %lld s, %lld scrapes) / off, same run%s\n",
              static_cast<long long>(Scraper::kInterval.count()), scrapes,
              has_before ? "; before beside" : "");
  std::printf("                                  off         on     before    on/off   budget\n");
  const auto row = [&](const char* name, double a, double b, double c, const std::string& verdict) {
    std::printf("  %-28s %9.1f  %9.1f  %9.1f   %6.3fx   %s\n", name, a, b, c, a > 0 ? b / a : 0,
                verdict.c_str());
  };
  const auto within = [&](double a, double b) {
    return std::string(b <= a * kOverOff ? "ok" : "OVER") + " (<= 1.05x)";
  };
  row("latency p50 (us)", off.p50, on.p50, before.p50, within(off.p50, on.p50));
  row("CPU / 1,000 clicks long (ms)", off.cpu_ms_long, on.cpu_ms_long, before.cpu_ms_long,
      within(off.cpu_ms_long, on.cpu_ms_long));
  row("CPU / 1,000 clicks seq (ms)", off.cpu_ms_seq, on.cpu_ms_seq, before.cpu_ms_seq, "");
  const auto rss_row = [&](const char* name, std::int64_t a, std::int64_t b, std::int64_t c) {
    row(name, static_cast<double>(a), static_cast<double>(b), static_cast<double>(c),
        std::string(b - a <= kRssOverOffKib ? "ok" : "OVER") + " (on - off = " + std::to_string(b - a) +
            " KiB, <= 512)");
  };
  rss_row("VmRSS idle (KiB)", off.idle.rss_kib, on.idle.rss_kib, before.idle.rss_kib);
  rss_row("VmRSS after long run (KiB)", off.after.rss_kib, on.after.rss_kib, before.after.rss_kib);
}

// Through a tinyproxy on loopback against direct, same run: no budget, the proxy's own work (a
// thread and two sockets per connection, every byte copied) is the proxy's.
void print_proxy_cost(std::map<std::string, std::vector<Figures>>& rounds) {
  const Figures direct = fold(rounds["bot"]);
  const Figures proxied = fold(rounds["bot+proxy"]);
  std::printf("\nthrough a proxy (tinyproxy on loopback) / direct, same run; the bot's CPU only\n");
  std::printf("                                  direct    proxied   proxied/direct\n");
  const auto row = [](const char* name, double a, double b) {
    std::printf("  %-28s %9.1f  %9.1f   %6.3fx\n", name, a, b, a > 0 ? b / a : 0);
  };
  row("latency p50 (us)", direct.p50, proxied.p50);
  row("latency p99 (us)", direct.p99, proxied.p99);
  row("CPU / 1,000 clicks long (ms)", direct.cpu_ms_long, proxied.cpu_ms_long);
  row("CPU / 1,000 clicks seq (ms)", direct.cpu_ms_seq, proxied.cpu_ms_seq);
  row("VmRSS idle (KiB)", static_cast<double>(direct.idle.rss_kib), static_cast<double>(proxied.idle.rss_kib));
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
    } else if ((v = flag_value(argc, argv, i, "before"))) {
      s.before_binary = *v;
    } else if (std::string_view(argv[i]) == "--no-loopback") {
      s.loopback = false;
    } else if ((v = flag_value(argc, argv, i, "storms"))) {
      s.storms = *v;
    } else if ((v = flag_value(argc, argv, i, "link-hook"))) {
      s.link_hook = *v;
    } else if ((v = flag_value(argc, argv, i, "storm-hold-ms"))) {
      if (!(s.storm_hold = millis(*v))) return false;
    } else if ((v = flag_value(argc, argv, i, "round-trip-ms"))) {
      if (!(s.round_trip = millis(*v))) return false;
    } else if ((v = flag_value(argc, argv, i, "storm-heartbeat-ms"))) {
      const auto ms = millis(*v);
      if (!ms || *ms <= 0ms) return false;
      s.storm_heartbeat = *ms;
    } else if ((v = flag_value(argc, argv, i, "child-log"))) {
      s.child_log = *v;
    } else if (std::string_view(argv[i]) == "--no-alloc-count") {
      s.alloc_lib.clear();
    } else if (std::string_view(argv[i]) == "--metrics") {
      s.metrics_subject = true;
    } else if (std::string_view(argv[i]) == "--proxy") {
      s.proxy_subject = true;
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
        "                 [--env NAME=VALUE]... [--child-log PREFIX] [--before PATH]\n"
        "                 [--no-loopback] [--storms a,b,c,d,e,burst|none] [--storm-hold-ms N]\n"
        "                 [--round-trip-ms N] [--storm-heartbeat-ms N] [--link-hook CMD] [--metrics]\n"
        "                 [--proxy] [--no-alloc-count]\n");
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

  const auto plans = storm_plans(settings);
  if (!plans) {
    std::fprintf(stderr, "e2e_bench: --storms takes a comma-separated list of a, b, c, burst (or none)\n");
    return 2;
  }
  struct Subject {
    std::string name;
    std::string binary;
  };
  std::vector<Subject> subjects;
  if (settings.only != "floor") subjects.push_back({"bot", settings.bot_binary});
  if (settings.metrics_subject && settings.only != "floor")
    subjects.push_back({"bot+metrics", settings.bot_binary});
  if (settings.proxy_subject && settings.only != "floor") subjects.push_back({"bot+proxy", settings.bot_binary});
  if (!settings.before_binary.empty()) subjects.push_back({"before", settings.before_binary});
  if (settings.only != "bot") subjects.push_back({"floor", settings.floor_binary});

  std::map<std::string, std::vector<Figures>> rounds;
  for (long long round = 0; settings.loopback && round < settings.rounds; ++round) {
    for (const auto& subject : subjects) {
      SubjectRun run(settings, *tls, subject.name, subject.binary);
      auto figures = run.run(error);
      if (!figures) {
        std::fprintf(stderr, "e2e_bench: %s, round %lld: %s\n", subject.name.c_str(), round + 1, error.c_str());
        return 1;
      }
      if (settings.rounds > 1) {
        char title[64];
        std::snprintf(title, sizeof title, "%s, round %lld", subject.name.c_str(), round + 1);
        print_subject(title, *figures, settings);
        std::fflush(stdout);
      }
      rounds[subject.name].push_back(std::move(*figures));
    }
  }
  if (settings.loopback) {
    std::printf("\n");
    const char* folded = settings.rounds > 1 ? " (median of the rounds)" : "";
    for (const auto& subject : subjects)
      print_subject((subject.name + folded).c_str(), fold(rounds[subject.name]), settings);
    const bool has_floor = !rounds["floor"].empty();
    if (!rounds["bot"].empty() && has_floor) print_comparison(fold(rounds["bot"]), fold(rounds["floor"]), settings);
    if (!rounds["bot"].empty() && !rounds["before"].empty()) {
      const Figures fl = has_floor ? fold(rounds["floor"]) : Figures{};
      print_against_before(fold(rounds["bot"]), fold(rounds["before"]), has_floor ? &fl : nullptr);
    }
    print_round_ratios(rounds["bot"], rounds["floor"]);
    if (!rounds["bot"].empty() && !rounds["bot+metrics"].empty()) print_metrics_cost(rounds);
    if (!rounds["bot"].empty() && !rounds["bot+proxy"].empty()) print_proxy_cost(rounds);
  }

  // The floor answers one fixed text per click, one request at a time: no measure of a storm.
  for (const auto& subject : subjects) {
    if (subject.name == "floor" || subject.name == "bot+proxy" || plans->empty()) continue;
    StormRun storms(*tls, subject.binary, settings.extra_env, settings.storm_heartbeat, settings.link_hook);
    auto figures = storms.run(*plans, error);
    if (!figures) {
      std::fprintf(stderr, "e2e_bench: %s, storms: %s\n", subject.name.c_str(), error.c_str());
      return 1;
    }
    // On a link the round trip is the network's, not the hold's.
    figures->round_trip = settings.round_trip.value_or(0ms);
    print_storms(subject.name.c_str(), *figures);
    std::fflush(stdout);
  }
  return 0;
}
