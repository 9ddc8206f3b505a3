// soak: the built bot binary against the local Discord stand-in over TLS for a long run of clicks
// on several polls while the gateway misbehaves: the connection dropped every N clicks, opcode 7
// (reconnect) and opcode 9 (invalid session, resumable, and once not) now and then, and bursts
// of two or three 429s on the callback route (a wait of 0.28-0.49 s in the body's retry_after,
// the Retry-After header rounded up to 1 s, as Discord sends them), and now and then a zombie
// connection (the stand-in stops acknowledging heartbeats on it while dispatches still flow, and
// the bot must cut it and resume); the stand-in refuses an answer after the interaction's 3 s
// window, as Discord does. Clicks go out in batches (50 by default): a batch's clicks are
// dispatched at once, spread over the polls in turn so that each poll gets several at once
// (from distinct members), each carrying the text its message holds at the stand-in then, as
// Discord would show it; the next batch goes once every click of this one is answered or lost.
// A batch as small as the number of polls gives each poll one click at a time.
//
// Checked, and a violation makes the exit status 1:
// - nothing is lost: every click whose dispatch reached a connection is answered exactly once,
//   within its window (no answer refused).
//   After an Invalid Session with d=false Discord does not replay, so the clicks dispatched
//   between it and the new session's Identify were never sent; they are counted apart and must
//   stay unanswered;
// - every answer is what an independent model of the rewrite gives: the bot answers a poll's
//   clicks that arrive together with one text in which they are folded in arrival order, so the
//   answer of a poll's i-th click of a batch must be the poll's text before the batch with its
//   first j clicks applied, for some j >= i (it stands in its own answer, in the list it chose,
//   and nobody else's click is lost or half applied);
// - each poll's final text, as the stand-in holds it once the bot's answers (and any repair
//   edit) are in, is the model's: every click of the run applied in dispatch order;
// - the process never restarts: the same child, started once, still running, and it ends with
//   status 0 on SIGTERM;
// - the bot saw every fault as what it was: "gateway heartbeat not acknowledged" once per
//   zombie, "rate limited" once per 429, no WARN or ERROR beside those and "gateway connection
//   lost";
// - resident memory does not grow: VmRSS after all clicks at most a bound above VmRSS at 10% of
//   them (20% of a short run), once the pool, the caches and the allocator's arenas have their
//   working size.
// Reported beside: VmRSS at idle, before the first click, and every 10 % of the clicks; the
// largest gap between two heartbeats the stand-in saw, against the interval.
// The stand-in sends what Discord sends a bot in a guild beside the clicks (GUILD_CREATE after
// each Identify, a MESSAGE_UPDATE after each edit), all numbered and replayed like the clicks.
//
//   soak [--clicks N] [--batch N] [--polls N] [--members N] [--drop-every N] [--no-zombie]
//        [--rest-hold-ms N] [--max-seconds N] [--rss-bound-kib N] [--bot PATH]
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "json_scan.h"

#ifndef BOT_BINARY
#error "BOT_BINARY must name the built attendance-bot executable"
#endif

namespace {

using namespace e2ebench;
using nlohmann::json;

// Start-up against the stand-in takes well under a second; the rest is margin for a loaded host.
constexpr std::chrono::milliseconds kStartDeadline = 20s;
// A resume takes milliseconds, a fresh session after Invalid Session at most 5 s of advised
// wait plus Identify's 5 s spacing (gateway.md); no answer for this long means a click is lost.
constexpr std::chrono::milliseconds kStallDeadline = 30s;
// How long the driver waits for an answer before it looks at the faults again.
constexpr std::chrono::milliseconds kWaitStep = 20ms;
// The bot ends at once on SIGTERM; this only bounds a hang.
constexpr std::chrono::milliseconds kExitDeadline = 5s;
// "Idle": the child's CPU time unchanged over this long (clock ticks are 10 ms), within the limit.
constexpr std::chrono::milliseconds kQuietSpan = 200ms;
constexpr std::chrono::milliseconds kQuietLimit = 5s;
// Short Hello interval, so that heartbeats (and their sequence numbers) go on throughout.
constexpr std::chrono::milliseconds kHeartbeatInterval = 2s;
// 429s in a row per burst, from kBurst429Min to kBurst429Max: what a busy callback route gives a
// bot in practice, well below the bot's 10 attempts, so every click still gets through.
constexpr int kBurst429Min = 2;
constexpr int kBurst429Max = 3;
// The exact wait of each 429, in the body's `retry_after` (rate-limits.md), drawn from this range
// in milliseconds: short waits, as a per-route limit about to reset gives. Discord rounds the
// Retry-After header up to whole seconds (the doc's example: header 65, body 64.57), so the
// header says 1 for all of them; three 1 s waits would outlast the click's 3 s window.
constexpr int kRetryAfterMinMs = 280;
constexpr int kRetryAfterMaxMs = 490;
// The stand-in forgets answered dispatches this often, so its history stays small.
constexpr long long kForgetEvery = 2000;
// Interaction ids are snowflakes of the moment a click is dispatched (the bot counts a click's
// age from its id, as Discord counts its window), with the click's number in the low 22 bits
// (worker, process and increment, reference.md), so a soak holds at most this many clicks.
constexpr long long kMaxClicks = static_cast<long long>(kSnowflakeLowBits);
// VmRSS climbs over the first 15,000 clicks or so (the pool, the caches, the allocator's arenas
// reaching their working size); growth is judged from 10 % of the clicks, but not before this.
constexpr long long kWarmClicks = 20000;
// Mismatched answers quoted in full in the summary.
constexpr int kMaxQuoted = 3;
// After the last answer the bot may still repair a poll whose answers landed out of order with
// one edit; on loopback that takes milliseconds, the rest is margin for a loaded host.
constexpr std::chrono::milliseconds kFinalTextDeadline = 10s;

struct Settings {
  long long clicks = 100000;
  // Clicks dispatched at once; the next batch once all are answered or lost.
  long long batch = 50;
  long long polls = 16;
  long long members = 40;
  long long drop_every = 10000;
  long long max_seconds = 240;
  // Now and then a connection that stops acknowledging heartbeats.
  bool zombie = true;
  // Every REST answer held this long, as a server's round trip to Discord takes; 0: loopback.
  long long rest_hold_ms = 0;
  // Growth allowed from 10 % of the clicks to the end: above the allocator's own breathing over a
  // short run (VmRSS wanders by some 900 KiB over the first 100,000 clicks). The long soak of
  // 400,000 clicks is held to 512 KiB (scripts/soak.sh).
  long long rss_bound_kib = 1024;
  std::string bot_binary = BOT_BINARY;
};

// The faults, by the number of clicks dispatched when they strike: drops every drop_every; op 7,
// op 9 (resumable), zombie connections and 429 bursts in between, spread so that no two
// coincide; one Invalid Session with d=false a little past the middle. None in the last stretch,
// so every queued 429 is used up before the end.
enum class Fault { none, drop, reconnect, invalid_resumable, invalid_fresh, zombie, rate_limit };

Fault fault_at(long long dispatched, const Settings& s) {
  if (dispatched <= 0 || dispatched + s.drop_every / 10 > s.clicks) return Fault::none;
  const long long step = s.drop_every;
  if (dispatched % step == 0) return Fault::drop;
  if (dispatched == s.clicks / 2 + step / 4 + step / 40) return Fault::invalid_fresh;
  if (dispatched % (2 * step) == step / 2) return Fault::reconnect;
  if (dispatched % (2 * step) == step + step / 2) return Fault::invalid_resumable;
  if (s.zombie && dispatched % (2 * step) == 3 * step / 4) return Fault::zombie;
  if (dispatched % (step / 4) == step / 8) return Fault::rate_limit;
  return Fault::none;
}

struct Click {
  std::size_t poll = 0;
  std::size_t member = 0;
  bool attend = true;
};

struct Answer {
  long long index;
  std::string content;
};

// What the stand-in saw, from its observers (io thread) to the driver.
class Recorder {
 public:
  explicit Recorder(long long total)
      : sent_(static_cast<std::size_t>(total), 0), ids_(static_cast<std::size_t>(total)) {}

  // Click `index` goes out with interaction id `id`; call before dispatching it.
  void expect(long long index, const std::string& id) {
    std::lock_guard lock(mu_);
    ids_[static_cast<std::size_t>(index)] = id;
  }

  void attach(standin::FakeDiscord& discord) {
    discord.set_dispatch_observer([this](std::int64_t, const std::string& frame, Clock::time_point) {
      static constexpr std::array<std::string_view, 2> kFrameKeys{"t", "d"};
      std::array<std::optional<std::string_view>, 2> f;
      if (!jsonscan::members(frame, kFrameKeys, f) ||
          jsonscan::unquote(f[0]) != std::string_view("INTERACTION_CREATE") || !f[1])
        return;
      std::lock_guard lock(mu_);
      const auto index = index_of(jsonscan::string_member(*f[1], "id").value_or(""));
      if (index) ++sent_[static_cast<std::size_t>(*index)];
    });
    discord.set_callback_observer([this](const standin::Callback& callback, Clock::time_point) {
      std::string content;
      const json& body = callback.body;
      if (body.is_object() && body.contains("data") && body["data"].is_object() &&
          body["data"].contains("content") && body["data"]["content"].is_string())
        content = body["data"]["content"].get<std::string>();
      {
        std::lock_guard lock(mu_);
        if (const auto index = index_of(callback.interaction_id)) {
          answers_.push_back(Answer{*index, std::move(content)});
        } else {
          ++unexpected_;
        }
      }
      cv_.notify_all();
    });
  }

  // The answers recorded since the last call, in callback order; waits up to `timeout` for one.
  std::deque<Answer> take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !answers_.empty(); });
    return std::exchange(answers_, {});
  }

  int sent(long long index) const {
    std::lock_guard lock(mu_);
    return sent_[static_cast<std::size_t>(index)];
  }
  long long unexpected() const {
    std::lock_guard lock(mu_);
    return unexpected_;
  }

 private:
  // Called with mu_ held.
  std::optional<long long> index_of(std::string_view id) const {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (ec != std::errc{} || end != id.data() + id.size()) return std::nullopt;
    const auto index = static_cast<std::size_t>(value % static_cast<std::uint64_t>(kMaxClicks));
    if (index >= ids_.size() || ids_[index] != id) return std::nullopt;
    return static_cast<long long>(index);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> sent_;  // by click: how often its dispatch was handed to a connection
  std::vector<std::string> ids_;  // by click: its interaction id
  std::deque<Answer> answers_;
  long long unexpected_ = 0;
};

class Soak {
 public:
  Soak(const Settings& settings, const TlsStandin& tls)
      : s_(settings),
        tls_(tls),
        members_(e2ebench::members(static_cast<int>(settings.members))),
        recorder_(settings.clicks),
        rng_(20261222),
        clicks_(static_cast<std::size_t>(settings.clicks)),
        answered_(static_cast<std::size_t>(settings.clicks), 0),
        lost_(static_cast<std::size_t>(settings.clicks), false),
        seq_(static_cast<std::size_t>(settings.clicks), 0),
        epoch_of_(static_cast<std::size_t>(settings.clicks), 0) {
    for (long long p = 0; p < s_.polls; ++p) {
      const std::string text = new_poll("day " + std::to_string(p + 1));
      first_text_.push_back(text);
      model_.push_back(text);
    }
  }

  int run() {
    if (s_.clicks > kMaxClicks) return report_setup_failure("more clicks than interaction ids can number");
    if (s_.members * s_.polls < s_.batch)
      return report_setup_failure(
          "a batch's clicks on one poll come from distinct members: --members must be "
          "at least --batch / --polls");
    discord_ = tls_.fresh(kHeartbeatInterval);
    discord_->set_rest_delay(std::chrono::milliseconds(s_.rest_hold_ms));
    recorder_.attach(*discord_);
    std::string error;
    bot_ = e2e::BotProcess::spawn(s_.bot_binary, tls_.env_for(*discord_), error);
    if (!bot_) return report_setup_failure(error);
    pid_ = bot_->pid();
    if (!bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline) ||
        !standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline))
      return report_setup_failure("the bot did not start");
    wait_quiet(pid_, kQuietSpan, kQuietLimit);
    rss_idle_ = memory(pid_);

    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(s_.max_seconds);
    const auto cpu0 = cpu_time(pid_);
    auto last_progress = Clock::now();
    while (answered_total_ + lost_total_ < s_.clicks) {
      if (open_in_batch_ == 0) {
        finish_batch();
        dispatch_batch();
      }
      const auto answers = recorder_.take(kWaitStep);
      for (const auto& answer : answers) on_answer(answer);
      if (!answers.empty()) last_progress = Clock::now();
      if (invalid_window_) resolve_invalid_window(last_progress);
      if (zombie_pending_) resolve_zombie();
      if (Clock::now() - last_progress > kStallDeadline) {
        violation("no answer for " + std::to_string(kStallDeadline.count() / 1000) + " s with " +
                  std::to_string(open_in_batch_) + " clicks awaiting their answer: clicks lost");
        break;
      }
      if (Clock::now() > deadline) {
        violation("the run did not finish within " + std::to_string(s_.max_seconds) + " s");
        break;
      }
    }
    finish_batch();
    elapsed_ = Seconds(Clock::now() - started);
    const auto cpu1 = cpu_time(pid_);
    if (cpu0 && cpu1) cpu_ = *cpu1 - *cpu0;

    // A zombie made near the end is noticed within two heartbeat intervals.
    if (zombie_pending_)
      standin::FakeDiscord::wait_until([&] { return resolve_zombie(), !zombie_pending_; }, kStallDeadline);
    // A repair edit may still be on its way; then late duplicates would come right after: let the
    // child go quiet, then look once more.
    standin::FakeDiscord::wait_until([&] { return polls_differing() == 0; }, kFinalTextDeadline);
    wait_quiet(pid_, kQuietSpan, kQuietLimit);
    for (const auto& answer : recorder_.take(0ms)) on_answer(answer);
    rss_end_ = memory(pid_);
    check_end_state();
    stop_bot();
    print_summary();
    return violations_.empty() ? 0 : 1;
  }

 private:
  // The text poll `p`'s message holds at the stand-in, what Discord shows a member who clicks.
  std::string shown(std::size_t p) const {
    return discord_->message_content(poll_message_id(static_cast<int>(p))).value_or(first_text_[p]);
  }

  long long polls_differing() const {
    long long n = 0;
    for (std::size_t p = 0; p < model_.size(); ++p) n += shown(p) != model_[p] ? 1 : 0;
    return n;
  }

  // The next batch: its clicks go to the polls in turn, each poll's from distinct members.
  void dispatch_batch() {
    batch_.clear();
    std::vector<std::vector<bool>> used(model_.size(), std::vector<bool>(members_.size(), false));
    std::vector<std::optional<std::string>> texts(model_.size());
    std::vector<nlohmann::json> payloads;
    for (long long i = 0; i < s_.batch && next_ < s_.clicks; ++i) {
      const long long index = next_++;
      Click& click = clicks_[static_cast<std::size_t>(index)];
      click.poll = static_cast<std::size_t>(index % s_.polls);
      click.member = rng_.next() % members_.size();
      while (used[click.poll][click.member]) click.member = (click.member + 1) % members_.size();
      used[click.poll][click.member] = true;
      click.attend = rng_.next() % 2 == 0;
      if (!texts[click.poll]) texts[click.poll] = shown(click.poll);
      const std::string id = snowflake_numbered(static_cast<std::uint64_t>(index));
      recorder_.expect(index, id);
      batch_.push_back(index);
      payloads.push_back(standin::component_interaction(id, "tok-" + id, click.attend ? "attend" : "noattend",
                                                        poll_message_id(static_cast<int>(click.poll)),
                                                        *texts[click.poll], members_[click.member]));
    }
    open_in_batch_ = static_cast<long long>(batch_.size());
    const auto seqs = discord_->dispatch_batch("INTERACTION_CREATE", std::move(payloads));
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      const auto c = static_cast<std::size_t>(batch_[i]);
      seq_[c] = i < seqs.size() ? seqs[i] : 0;
      epoch_of_[c] = invalid_window_ ? -1 : epoch_;
    }
    // The faults due within the batch strike once it is on its way, in order. The bot takes up to
    // two heartbeat intervals to notice a zombie, thousands of clicks: their count for the faults
    // stands still meanwhile, so that no fault ends the zombie before the bot does and the faults
    // keep their spacing. None in the last stretch, whatever that count says.
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      if (zombie_pending_) continue;
      ++fault_clock_;
      if (batch_[i] + 1 + s_.drop_every / 10 <= s_.clicks) inject(fault_at(fault_clock_, s_));
    }
  }

  // Every click of the batch is answered or lost (or the run gave up): each answer against the
  // model, then the model moves on by the answered clicks.
  void finish_batch() {
    if (batch_.empty()) return;
    std::vector<std::vector<long long>> by_poll(model_.size());
    for (const long long c : batch_)
      if (answered_[static_cast<std::size_t>(c)] > 0)
        by_poll[clicks_[static_cast<std::size_t>(c)].poll].push_back(c);
    for (std::size_t p = 0; p < by_poll.size(); ++p) {
      // texts[j]: the poll's text with the batch's first j clicks on it applied, in dispatch order.
      std::vector<std::string> texts{model_[p]};
      for (const long long c : by_poll[p]) {
        const Click& click = clicks_[static_cast<std::size_t>(c)];
        texts.push_back(rewrite(texts.back(), members_[click.member].username,
                                click.attend ? kAttending : kNotAttending));
      }
      for (std::size_t i = 0; i < by_poll[p].size(); ++i) {
        const long long c = by_poll[p][i];
        const std::string& content = batch_answers_[c];
        if (std::find(texts.begin() + static_cast<std::ptrdiff_t>(i + 1), texts.end(), content) !=
            texts.end())
          continue;
        if (++mismatches_ <= kMaxQuoted)
          violation("click " + std::to_string(c) + " on poll " + std::to_string(p) + " (its " +
                    std::to_string(i + 1) + ". of " + std::to_string(by_poll[p].size()) +
                    " in its batch) answered with\n" + content +
                    "instead of the poll's text with the batch's first " + std::to_string(i + 1) +
                    " or more clicks on it applied, the first:\n" + texts[i + 1]);
      }
      model_[p] = texts.back();
    }
    // Answered means the bot has every dispatch up to these; the stand-in may forget them.
    // Not across the fresh session: its sequence numbers start again from 1.
    if (answered_total_ - forgot_at_ >= kForgetEvery && !invalid_window_) {
      for (auto it = batch_.rbegin(); it != batch_.rend(); ++it) {
        const auto c = static_cast<std::size_t>(*it);
        if (lost_[c] || epoch_of_[c] != epoch_) continue;
        discord_->forget_dispatches_through(seq_[c]);
        forgot_at_ = answered_total_;
        break;
      }
    }
    batch_.clear();
    batch_answers_.clear();
  }

  void inject(Fault fault) {
    if (fault == Fault::none) return;
    // While a fresh session is pending, another fault would blur which clicks Discord dropped.
    if (invalid_window_) {
      ++faults_deferred_;
      return;
    }
    switch (fault) {
      case Fault::drop:
        ++drops_;
        discord_->drop_gateway();
        break;
      case Fault::reconnect:
        ++reconnects_;
        discord_->send_reconnect();
        break;
      case Fault::invalid_resumable:
        ++invalid_resumable_;
        discord_->send_invalid_session(true);
        break;
      case Fault::invalid_fresh:
        ++invalid_fresh_;
        identifies_before_ = discord_->identify_count();
        invalid_window_ = true;
        discord_->send_invalid_session(false);
        break;
      case Fault::zombie:
        ++zombies_;
        connections_before_ = discord_->gateway_connections();
        zombie_from_ = next_;
        zombie_pending_ = true;
        discord_->stop_acking_gateway();
        break;
      case Fault::rate_limit: {
        ++bursts_429_;
        const int count = kBurst429Min + static_cast<int>(rng_.next() % (kBurst429Max - kBurst429Min + 1));
        for (int i = 0; i < count; ++i) {
          const int wait_ms =
              kRetryAfterMinMs + static_cast<int>(rng_.next() % (kRetryAfterMaxMs - kRetryAfterMinMs + 1));
          char exact[16];
          std::snprintf(exact, sizeof exact, "%d.%02d", wait_ms / 1000, wait_ms % 1000 / 10);
          const std::string header = std::to_string((wait_ms + 999) / 1000);
          standin::CannedResponse limited;
          limited.status = 429;
          // Shaped like rate-limits.md's "Exceeded User Rate Limit Response": the header in whole
          // seconds, rounded up, the exact wait in the body.
          limited.headers = {{"retry-after", header},
                             {"x-ratelimit-limit", "5"},
                             {"x-ratelimit-remaining", "0"},
                             {"x-ratelimit-reset-after", exact},
                             {"x-ratelimit-bucket", "soak-callback"},
                             {"x-ratelimit-scope", "user"}};
          limited.body = std::string(R"({"message": "You are being rate limited.", "retry_after": )") + exact +
                         R"(, "global": false})";
          discord_->queue_response("POST", "/api/v10/interactions/", limited);
          ++injected_429_;
        }
        break;
      }
      case Fault::none:
        break;
    }
  }

  // Once the new session stands (Identify answered, a connection ready), the clicks of the old
  // session that never reached a connection are gone for good: Discord does not replay them.
  void resolve_invalid_window(Clock::time_point& last_progress) {
    if (discord_->identify_count() <= identifies_before_ || !discord_->session_ready()) return;
    invalid_window_ = false;
    for (const long long c : batch_) {
      const auto i = static_cast<std::size_t>(c);
      if (answered_[i] > 0 || lost_[i] || recorder_.sent(c) > 0) continue;
      lost_[i] = true;
      ++lost_total_;
      --open_in_batch_;
    }
    ++epoch_;
    last_progress = Clock::now();
  }

  // The bot cut the zombie and stands on a new connection.
  void resolve_zombie() {
    if (discord_->gateway_connections() > connections_before_ && discord_->session_ready()) {
      zombie_pending_ = false;
      zombie_clicks_ += next_ - zombie_from_;
    }
  }

  void on_answer(const Answer& answer) {
    const auto c = static_cast<std::size_t>(answer.index);
    if (answered_[c]++ > 0) {
      violation("click " + std::to_string(answer.index) + " answered " + std::to_string(answered_[c]) +
                " times");
      return;
    }
    if (lost_[c]) violation("click " + std::to_string(answer.index) + " was answered though never sent");
    if (std::find(batch_.begin(), batch_.end(), answer.index) == batch_.end()) {
      violation("click " + std::to_string(answer.index) + " answered while not in flight");
      return;
    }
    batch_answers_[answer.index] = answer.content;
    --open_in_batch_;
    ++answered_total_;
    if (answered_total_ % (s_.clicks / 10 > 0 ? s_.clicks / 10 : 1) == 0) {
      if (const auto m = memory(pid_)) rss_trace_.emplace_back(answered_total_, m->rss_kib);
      if (answered_total_ == early_point()) rss_early_ = memory(pid_);
    }
  }

  void check_end_state() {
    long long unanswered = 0;
    for (long long c = 0; c < next_; ++c) {
      const auto i = static_cast<std::size_t>(c);
      if (lost_[i]) continue;
      if (answered_[i] == 0) ++unanswered;
      if (answered_[i] == 0 && recorder_.sent(c) > 0 && unanswered <= kMaxQuoted)
        violation("click " + std::to_string(c) + " was sent to the bot but never answered");
    }
    if (unanswered > 0) violation(std::to_string(unanswered) + " clicks unanswered");
    if (next_ < s_.clicks)
      violation("only " + std::to_string(next_) + " of " + std::to_string(s_.clicks) + " clicks dispatched");
    if (const long long u = recorder_.unexpected())
      violation(std::to_string(u) + " callbacks for unknown interactions");
    for (const auto& r : discord_->refused_callbacks()) ++refused_[r.code];
    for (const auto& [code, n] : refused_)
      violation(std::to_string(n) + " answers refused with code " + std::to_string(code) +
                (code == 10062 ? " (past the interaction's 3 s window)" : ""));
    for (std::size_t p = 0; p < model_.size(); ++p) {
      if (const std::string text = shown(p); text != model_[p])
        violation("poll " + std::to_string(p) + " ends as\n" + text + "instead of\n" + model_[p]);
    }

    const auto lines = bot_->lines();
    // Records whose message starts with `prefix`, at any level.
    const auto count = [&](const std::string& prefix) {
      long long n = 0;
      for (const auto& line : lines) {
        const auto log = e2e::parse_log_line(line);
        if (log && log->text.rfind(prefix, 0) == 0) ++n;
      }
      return n;
    };
    for (const char* what :
         {"gateway session resumed", "gateway reconnect requested", "gateway session invalidated",
          "gateway connection lost", "gateway heartbeat not acknowledged", "rate limited"})
      log_counts_[what] = count(what);
    long long other = 0;
    for (const auto& line : lines) {
      const auto log = e2e::parse_log_line(line);
      if (!log) {
        if (!line.empty()) ++other;
        continue;
      }
      if ((log->level == "WARN" || log->level == "ERROR") &&
          log->text.rfind("gateway connection lost", 0) != 0 && log->text.rfind("rate limited", 0) != 0 &&
          log->text.rfind("gateway heartbeat not acknowledged", 0) != 0)
        ++other;
    }
    log_counts_["other WARN/ERROR"] = other;
    if (count("getting config") != 1 || count("bot startet successfully") != 1)
      violation("the bot started more than once");
    if (!alive(pid_)) violation("the bot process " + std::to_string(pid_) + " is no longer running");
    if (log_counts_["rate limited"] != injected_429_)
      violation("the bot reported " + std::to_string(log_counts_["rate limited"]) + " rate limits for " +
                std::to_string(injected_429_) + " 429s injected");
    if (log_counts_["gateway heartbeat not acknowledged"] != zombies_)
      violation("the bot noticed " + std::to_string(log_counts_["gateway heartbeat not acknowledged"]) +
                " zombie connections of " + std::to_string(zombies_) + " made");
    if (other > 0)
      violation(std::to_string(other) + " unexpected log lines (WARN/ERROR or not a log record)");

    if (!rss_early_ || !rss_end_) {
      violation("memory could not be read");
    } else if (rss_end_->rss_kib - rss_early_->rss_kib > s_.rss_bound_kib) {
      violation("VmRSS went from " + std::to_string(rss_early_->rss_kib) + " KiB at " +
                std::to_string(early_point()) + " clicks to " + std::to_string(rss_end_->rss_kib) +
                " KiB at the end (bound " + std::to_string(s_.rss_bound_kib) + " KiB)");
    }
  }

  void stop_bot() {
    bot_->send_signal(SIGTERM);
    const auto status = bot_->wait_exit(kExitDeadline);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
      violation("on SIGTERM the bot " + (status ? e2e::BotProcess::describe_status(*status) : "did not end"));
  }

  void violation(const std::string& what) { violations_.push_back(what); }

  int report_setup_failure(const std::string& what) {
    std::fprintf(stderr, "soak: %s\n", what.c_str());
    if (bot_)
      for (const auto& line : bot_->lines()) std::fprintf(stderr, "  bot | %s\n", line.c_str());
    return 1;
  }

  void print_summary() {
    std::printf(
        "soak: %lld clicks in batches of %lld on %lld polls by %lld members in %.1f s (bot CPU %.1f s)\n",
        next_, s_.batch, s_.polls, s_.members, elapsed_.count(), cpu_.count());
    std::printf(
        "  answered exactly once: %lld; never sent (Discord drops them after Invalid Session d=false): "
        "%lld\n",
        answered_total_, lost_total_);
    std::printf("  answers not matching the model: %lld; answers refused:", mismatches_);
    if (refused_.empty()) std::printf(" 0");
    for (const auto& [code, n] : refused_) std::printf(" %lld with code %d;", n, code);
    std::printf("\n");
    std::printf(
        "  faults: %lld drops, %lld op 7, %lld op 9 resumable, %lld op 9 not resumable, %lld zombie "
        "connections (%lld clicks dispatched while the bot had not yet noticed one), %lld bursts of %d-%d x "
        "429 (%lld in all; retry_after %d-%d ms in the body, the header rounded up to 1 s); %lld deferred\n",
        drops_, reconnects_, invalid_resumable_, invalid_fresh_, zombies_, zombie_clicks_, bursts_429_,
        kBurst429Min, kBurst429Max, injected_429_, kRetryAfterMinMs, kRetryAfterMaxMs, faults_deferred_);
    std::printf(
        "  stand-in: %d gateway connections, %d identifies, %d resumes, %d heartbeats; %d REST connections\n",
        discord_->gateway_connections(), discord_->identify_count(), discord_->resume_count(),
        discord_->heartbeat_count(), discord_->rest_connections());
    // Between any two heartbeats in a row, across reconnects too: a stalled heartbeat timer
    // shows here. Across a reconnect up to about 2x is normal, since a new connection's first
    // heartbeat waits the interval times a random jitter (gateway.md).
    const auto beats = discord_->heartbeat_times();
    Clock::duration widest{};
    for (std::size_t i = 1; i < beats.size(); ++i) widest = std::max(widest, beats[i] - beats[i - 1]);
    if (beats.size() >= 2)
      std::printf("  largest gap between two heartbeats: %.3f s, %.2fx the %.1f s interval\n",
                  Seconds(widest).count(), Seconds(widest).count() / Seconds(kHeartbeatInterval).count(),
                  Seconds(kHeartbeatInterval).count());
    else
      std::printf("  largest gap between two heartbeats: fewer than two heartbeats seen\n");
    std::printf("  bot log:");
    for (const auto& [what, n] : log_counts_) std::printf(" \"%s\" %lld;", what.c_str(), n);
    std::printf("\n  VmRSS KiB by clicks answered: idle %lld;",
                static_cast<long long>(rss_idle_ ? rss_idle_->rss_kib : 0));
    for (const auto& [n, kib] : rss_trace_) std::printf(" %lld:%lld", n, static_cast<long long>(kib));
    if (rss_end_)
      std::printf("; at the end %lld (VmHWM %lld)", static_cast<long long>(rss_end_->rss_kib),
                  static_cast<long long>(rss_end_->hwm_kib));
    std::printf("\n  pid %d, started once, %s\n", static_cast<int>(pid_),
                violations_.empty() ? "ended with status 0" : "see below");
    if (violations_.empty()) {
      std::printf("soak: PASS\n");
      return;
    }
    std::printf("soak: FAIL, %zu violation(s):\n", violations_.size());
    for (const auto& v : violations_) std::printf("  - %s\n", v.c_str());
  }

  // Where memory is first read for the growth check: 10 % of the clicks, or 20 % of a run too
  // short for 10 % to be past the warm-up (both are points of the trace).
  long long early_point() const { return s_.clicks / 10 >= kWarmClicks ? s_.clicks / 10 : s_.clicks / 5; }

  const Settings& s_;
  const TlsStandin& tls_;
  const std::vector<standin::Member> members_;
  Recorder recorder_;
  Lcg rng_;
  std::unique_ptr<standin::FakeDiscord> discord_;
  std::unique_ptr<e2e::BotProcess> bot_;
  pid_t pid_ = 0;

  std::vector<Click> clicks_;
  std::vector<int> answered_;
  std::vector<bool> lost_;
  std::vector<std::int64_t> seq_;
  std::vector<std::string> first_text_;  // per poll: its text before any click
  std::vector<std::string> model_;       // per poll: the text the model gives after the batches finished
  std::vector<long long> batch_;         // the clicks of the batch in flight, in dispatch order
  std::map<long long, std::string> batch_answers_;  // click of the batch -> its answer's text
  long long open_in_batch_ = 0;                     // clicks of the batch neither answered nor lost
  long long forgot_at_ = 0;  // answered_total_ when the stand-in last forgot dispatches
  long long next_ = 0;
  long long answered_total_ = 0;
  long long lost_total_ = 0;
  long long mismatches_ = 0;

  // The fresh session after Invalid Session d=false: clicks dispatched before it are of epoch 0,
  // those while it is pending of none (-1: their sequence numbers may be of either session),
  // those after it of epoch 1.
  bool invalid_window_ = false;
  int identifies_before_ = 0;
  int epoch_ = 0;
  std::vector<int> epoch_of_;

  // A zombie connection made, until the bot stands on a new one.
  bool zombie_pending_ = false;
  int connections_before_ = 0;
  // Clicks dispatched while no zombie was pending: what fault_at() counts.
  long long fault_clock_ = 0;

  long long drops_ = 0, reconnects_ = 0, invalid_resumable_ = 0, invalid_fresh_ = 0, bursts_429_ = 0;
  long long zombies_ = 0;
  long long zombie_from_ = 0, zombie_clicks_ = 0;  // clicks dispatched while a zombie was pending
  long long faults_deferred_ = 0;
  long long injected_429_ = 0;
  std::vector<std::pair<long long, std::int64_t>> rss_trace_;
  std::optional<Memory> rss_idle_, rss_early_, rss_end_;
  std::map<std::string, long long> log_counts_;
  std::map<int, long long> refused_;  // Discord's error code -> answers the stand-in refused with it
  Seconds elapsed_{0}, cpu_{0};
  std::vector<std::string> violations_;
};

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
    if (count("clicks", s.clicks, 100) || count("batch", s.batch, 1) || count("polls", s.polls, 1) ||
        count("members", s.members, 1) || count("drop-every", s.drop_every, 40) ||
        count("max-seconds", s.max_seconds, 1) || count("rss-bound-kib", s.rss_bound_kib, 0) ||
        count("rest-hold-ms", s.rest_hold_ms, 0))
      continue;
    if ((v = flag_value(argc, argv, i, "bot"))) {
      s.bot_binary = *v;
    } else if (std::string_view(argv[i]) == "--no-zombie") {
      s.zombie = false;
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
        "usage: soak [--clicks N] [--batch N] [--polls N] [--members N] [--drop-every N] [--no-zombie]\n"
        "            [--rest-hold-ms N] [--max-seconds N] [--rss-bound-kib N] [--bot PATH]\n");
    return 2;
  }
  std::string error;
  auto tls = TlsStandin::create(error);
  if (!tls) {
    std::fprintf(stderr, "soak: PKI: %s\n", error.c_str());
    return 1;
  }
  return Soak(settings, *tls).run();
}
