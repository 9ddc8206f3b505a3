// Click storms for e2e_bench: the stand-in holds every REST answer as Discord's API does from a
// server (tens to hundreds of milliseconds), refuses an interaction's answer after its 3 s window,
// and many distinct members click `attend` at once on freshly posted polls (the clicks dispatched
// back to back, as after an announcement in a big guild). Per storm: how many clicks were answered
// within their window, how many were refused (by Discord's error code) or never answered, how many
// clickers stand in each poll's final text, the latency from dispatch to answer, the widest gap
// between two heartbeats, and the subject's threads. Optionally a /schedule is sent into a storm
// and its own latency reported.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/poll_text.h"
#include "e2e_support.h"

namespace e2ebench {

// One storm: `clicks` distinct members over `polls` fresh polls (in turn), every REST answer held
// `hold`; with `schedule_after`, a /schedule is sent that long after the clicks.
struct StormPlan {
  std::string name;
  std::chrono::milliseconds hold{0};
  int clicks = 0;
  int polls = 1;
  std::optional<std::chrono::milliseconds> schedule_after;
};

struct StormFigures {
  StormPlan plan;
  int answered = 0;                 // 204 within the window (the stand-in refuses later ones)
  std::map<int, int> refused;       // Discord's error code -> callbacks refused with it
  int never = 0;                    // no callback at all once the subject went quiet
  int listed = 0;                   // clickers standing under "Attending:" in the final texts
  int told_full = 0;                // answered with the message that the poll has no room for them
  int listed_twice = 0;             // names standing more than once in one poll
  double p50_ms = 0, p99_ms = 0, max_ms = 0;  // dispatch -> answered, answered clicks only
  std::optional<double> schedule_ms;          // dispatch -> answered, when one was sent
  bool schedule_answered = false;
  double heartbeat_gap_ms = 0;  // widest gap between heartbeats from the storm's start to its end
  int threads_max = 0;          // /proc/<pid>/task entries, the most seen during the storm
  double settled_ms = 0;        // from the dispatch to the last click answered or refused
};

struct StormRunFigures {
  std::vector<StormFigures> storms;
  Memory idle, after;
  Memory at_once;  // as soon as the storms' answers are in, before the pool let go
  int threads_idle = 0;
  std::chrono::milliseconds heartbeat_interval{0};
  std::chrono::milliseconds round_trip{0};  // the network's, when it exceeds the storms' holds
  std::string exit_status;
};

// Threads of `pid` now: entries of /proc/<pid>/task.
inline int thread_count(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

class StormRun {
 public:
  // Start-up against the stand-in takes well under a second; the rest is margin for a loaded host.
  static constexpr std::chrono::milliseconds kStartDeadline = 20s;
  // A poll is posted with nothing held: its answer takes milliseconds, or a round trip on a link.
  static constexpr std::chrono::milliseconds kPostDeadline = 10s;
  // Discord's answer window (receiving-and-responding.md); the stand-in refuses answers after it.
  static constexpr std::chrono::milliseconds kAnswerWindow = 3s;
  // Past the window every click is answered or refused; this covers the stand-in's own hold of
  // a callback that arrived just in time.
  static constexpr std::chrono::milliseconds kSettleMargin = 2s;
  // A subject that still sends late answers (one per round trip) is waited for until none came
  // for kQuietAfter, at most kQuietLimit, so that one storm's stragglers do not run into the next.
  static constexpr std::chrono::milliseconds kQuietAfter = 1s;
  static constexpr std::chrono::milliseconds kQuietLimit = 30s;
  // How often the threads of the subject are counted during a storm.
  static constexpr std::chrono::milliseconds kThreadSample = 10ms;
  // "Idle": CPU time unchanged over this long (clock ticks are 10 ms), within the limit.
  static constexpr std::chrono::milliseconds kQuietSpan = 200ms;
  static constexpr std::chrono::milliseconds kIdleLimit = 5s;
  // "After the storms": once the bot's pool has let go of what the storms opened (it closes
  // connections beyond a few 2 s after their last answer), measured both then and at once.
  static constexpr std::chrono::milliseconds kPoolSettle = 3s;
  // The subject ends at once on SIGTERM; this only bounds a hang.
  static constexpr std::chrono::milliseconds kExitDeadline = 5s;

  // `hook`: when not empty, run as `hook <port> <resume port>` once the stand-in listens and
  // before the subject starts (scripts/storm-link.sh forwards the ports over its delayed link).
  StormRun(const TlsStandin& tls, std::string binary, e2e::Env extra_env, std::chrono::milliseconds heartbeat,
           std::string hook)
      : tls_(tls),
        binary_(std::move(binary)),
        extra_env_(std::move(extra_env)),
        heartbeat_(heartbeat),
        hook_(std::move(hook)) {}

  std::optional<StormRunFigures> run(const std::vector<StormPlan>& plans, std::string& error) {
    discord_ = tls_.fresh(heartbeat_);
    discord_->set_dispatch_observer([this](std::int64_t seq, const std::string&, Clock::time_point at) {
      std::lock_guard lock(mu_);
      dispatched_.emplace(seq, at);
    });
    if (!hook_.empty()) {
      const std::string command =
          hook_ + " " + std::to_string(discord_->port()) + " " + std::to_string(discord_->resume_port());
      if (std::system(command.c_str()) != 0) return fail(error, "the link hook failed: " + command);
    }
    auto env = tls_.env_for(*discord_);
    for (const auto& [name, value] : extra_env_) env[name] = value;
    process_ = e2e::BotProcess::spawn(binary_, env, error);
    if (!process_) return std::nullopt;
    pid_ = process_->pid();
    if (!process_->wait_for_log("INFO", "bot startet successfully", kStartDeadline))
      return fail(error, "the bot did not start");
    if (!standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline))
      return fail(error, "no gateway session");

    StormRunFigures out;
    out.heartbeat_interval = heartbeat_;
    wait_quiet(pid_, kQuietSpan, kIdleLimit);
    out.idle = memory(pid_).value_or(Memory{});
    out.threads_idle = thread_count(pid_);
    for (const auto& plan : plans) {
      auto figures = storm(plan, error);
      if (!figures) return std::nullopt;
      out.storms.push_back(std::move(*figures));
    }
    discord_->set_rest_delay(0ms);
    wait_quiet(pid_, kQuietSpan, kIdleLimit);
    out.at_once = memory(pid_).value_or(Memory{});
    std::this_thread::sleep_for(kPoolSettle);
    wait_quiet(pid_, kQuietSpan, kIdleLimit);
    out.after = memory(pid_).value_or(Memory{});
    if (!alive(pid_)) return fail(error, "the bot ended during the storms");
    process_->send_signal(SIGTERM);
    const auto status = process_->wait_exit(kExitDeadline);
    out.exit_status = status ? e2e::BotProcess::describe_status(*status) : "still running after SIGTERM";
    process_.reset();
    discord_.reset();
    return out;
  }

 private:
  struct Poll {
    std::string message_id;
    std::string text;
    std::set<std::string> clickers;  // usernames
  };

  std::nullopt_t fail(std::string& error, const std::string& what) {
    error = what;
    if (process_) {
      const auto lines = process_->lines();
      const std::size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
      for (std::size_t i = from; i < lines.size(); ++i) error += "\n  child | " + lines[i];
    }
    return std::nullopt;
  }

  // A member no storm of this run has used. Short usernames, so that 200 of them fit in one
  // poll within Discord's 2,000 characters.
  standin::Member next_member() {
    const int n = ++members_used_;
    return standin::Member{std::to_string(900000000000000000ULL + static_cast<unsigned>(n)),
                           "u" + std::to_string(n), "Member " + std::to_string(n)};
  }

  std::optional<Clock::time_point> dispatched_at(std::int64_t seq) {
    std::lock_guard lock(mu_);
    const auto it = dispatched_.find(seq);
    if (it == dispatched_.end()) return std::nullopt;
    return it->second;
  }

  bool post_poll(Poll& poll, std::string& error) {
    const std::string id = snowflake_numbered(++ids_used_);
    discord_->dispatch("INTERACTION_CREATE",
                       standin::command_interaction(id, "tok-" + id, "schedule", "Friday", next_member()));
    std::optional<standin::Callback> answer;
    const bool ok = standin::FakeDiscord::wait_until(
        [&] {
          for (auto& c : discord_->callbacks())
            if (c.interaction_id == id) answer = std::move(c);
          return answer.has_value();
        },
        kPostDeadline);
    const auto message_id = discord_->answer_message_id(id);
    if (!ok || !message_id) {
      fail(error, "a poll could not be posted");
      return false;
    }
    poll.message_id = *message_id;
    const auto& data = answer->body.contains("data") ? answer->body["data"] : nlohmann::json();
    poll.text = data.is_object() ? data.value("content", "") : "";
    return true;
  }

  std::optional<StormFigures> storm(const StormPlan& plan, std::string& error) {
    StormFigures f;
    f.plan = plan;
    discord_->set_rest_delay(0ms);
    std::vector<Poll> polls(static_cast<std::size_t>(plan.polls));
    for (auto& poll : polls)
      if (!post_poll(poll, error)) return std::nullopt;
    discord_->set_rest_delay(plan.hold);

    std::vector<nlohmann::json> clicks;
    std::vector<std::string> ids;
    clicks.reserve(static_cast<std::size_t>(plan.clicks));
    for (int i = 0; i < plan.clicks; ++i) {
      auto& poll = polls[static_cast<std::size_t>(i % plan.polls)];
      const auto member = next_member();
      poll.clickers.insert(member.username);
      ids.push_back(snowflake_numbered(++ids_used_));
      clicks.push_back(standin::component_interaction(ids.back(), "tok-" + ids.back(), "attend", poll.message_id,
                                                      poll.text, member));
    }
    const std::set<std::string> id_set(ids.begin(), ids.end());

    std::atomic<bool> sampling{true};
    std::atomic<int> threads_max{thread_count(pid_)};
    std::thread sampler([&] {
      while (sampling.load()) {
        threads_max.store(std::max(threads_max.load(), thread_count(pid_)));
        std::this_thread::sleep_for(kThreadSample);
      }
    });
    const auto start = Clock::now();
    const auto seqs = discord_->dispatch_batch("INTERACTION_CREATE", std::move(clicks));

    std::string schedule_id;
    std::int64_t schedule_seq = 0;
    if (plan.schedule_after) {
      // Sent at a fixed moment into the storm, whatever has been answered by then.
      std::this_thread::sleep_until(start + *plan.schedule_after);
      schedule_id = snowflake_numbered(++ids_used_);
      schedule_seq = discord_->dispatch(
          "INTERACTION_CREATE", standin::command_interaction(schedule_id, "tok-" + schedule_id, "schedule",
                                                             "Sunday", next_member()));
    }

    // Settled: every click (and the /schedule) answered or refused, or the window long past.
    const auto settled = [&] {
      std::size_t n = 0;
      for (const auto& c : discord_->callbacks()) n += id_set.count(c.interaction_id);
      for (const auto& r : discord_->refused_callbacks()) n += id_set.count(r.interaction_id);
      return n;
    };
    standin::FakeDiscord::wait_until([&] { return settled() == id_set.size(); }, kAnswerWindow + kSettleMargin);
    // Then until the subject sends nothing more for a while (late answers of a slow subject).
    const auto quiet_deadline = Clock::now() + kQuietLimit;
    std::size_t last = settled();
    auto last_change = Clock::now();
    while (Clock::now() < quiet_deadline && Clock::now() - last_change < kQuietAfter) {
      standin::FakeDiscord::wait_until([&] { return settled() != last; }, kQuietAfter);
      if (const std::size_t now = settled(); now != last) {
        last = now;
        last_change = Clock::now();
      }
    }
    // A poll whose answers landed out of order is repaired once all have come back: until the
    // subject edits nothing more for a while.
    std::size_t edits = discord_->message_edits().size();
    auto last_edit = Clock::now();
    while (Clock::now() < quiet_deadline && Clock::now() - last_edit < kQuietAfter) {
      standin::FakeDiscord::wait_until([&] { return discord_->message_edits().size() != edits; }, kQuietAfter);
      if (const std::size_t now = discord_->message_edits().size(); now != edits) {
        edits = now;
        last_edit = Clock::now();
      }
    }
    const auto end = Clock::now();
    sampling.store(false);
    sampler.join();
    f.threads_max = threads_max.load();

    std::map<std::string, std::int64_t> seq_of;
    for (std::size_t i = 0; i < ids.size() && i < seqs.size(); ++i) seq_of.emplace(ids[i], seqs[i]);
    std::vector<double> latencies;
    std::set<std::string> answered;
    // E2E_STORM_TRACE (see e2e_bench.cpp): each answered click's timeline.
    const char* trace_file = std::getenv("E2E_STORM_TRACE");
    std::FILE* trace = trace_file != nullptr ? std::fopen(trace_file, "a") : nullptr;
    Clock::time_point last_settled = start;
    for (const auto& c : discord_->callbacks()) {
      if (!schedule_id.empty() && c.interaction_id == schedule_id) {
        if (const auto at = dispatched_at(schedule_seq))
          f.schedule_ms = std::chrono::duration<double, std::milli>(c.answered - *at).count();
        f.schedule_answered = true;
        continue;
      }
      const auto it = seq_of.find(c.interaction_id);
      if (it == seq_of.end() || !answered.insert(c.interaction_id).second) continue;
      if (c.body.value("type", 0) == 4) ++f.told_full;
      last_settled = std::max(last_settled, c.answered);
      if (const auto at = dispatched_at(it->second)) {
        latencies.push_back(std::chrono::duration<double, std::milli>(c.answered - *at).count());
        if (trace != nullptr)
          std::fprintf(trace, "%s %.1f %.1f\n", c.interaction_id.c_str(),
                       std::chrono::duration<double, std::milli>(*at - start).count(),
                       std::chrono::duration<double, std::milli>(c.answered - start).count());
      }
    }
    std::set<std::string> refused_ids;
    for (const auto& r : discord_->refused_callbacks()) {
      if (id_set.count(r.interaction_id) == 0) continue;
      ++f.refused[r.code];
      refused_ids.insert(r.interaction_id);
      last_settled = std::max(last_settled, r.at);
    }
    if (trace != nullptr) std::fclose(trace);
    f.answered = static_cast<int>(answered.size());
    for (const auto& id : ids) f.never += answered.count(id) == 0 && refused_ids.count(id) == 0 ? 1 : 0;
    f.p50_ms = percentile(latencies, 50);
    f.p99_ms = percentile(latencies, 99);
    f.max_ms = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    f.settled_ms = std::chrono::duration<double, std::milli>(last_settled - start).count();

    for (const auto& poll : polls) {
      const auto text = discord_->message_content(poll.message_id);
      if (!text) continue;
      const auto names = e2e::listed_under(*text, kAttending);
      std::set<std::string> seen;
      for (const auto& name : names) {
        if (!seen.insert(name).second) ++f.listed_twice;
        else if (poll.clickers.count(name) != 0) ++f.listed;
      }
    }

    // Every gap between two beats that overlaps the storm, and the open one at its end.
    const auto beats = discord_->heartbeat_times();
    Clock::duration widest{};
    Clock::time_point previous{};
    for (const auto& beat : beats) {
      if (previous != Clock::time_point{} && beat > start) widest = std::max(widest, beat - previous);
      previous = beat;
    }
    if (previous != Clock::time_point{}) widest = std::max(widest, end - std::max(previous, start));
    f.heartbeat_gap_ms = std::chrono::duration<double, std::milli>(widest).count();
    return f;
  }

  const TlsStandin& tls_;
  const std::string binary_;
  const e2e::Env extra_env_;
  const std::chrono::milliseconds heartbeat_;
  const std::string hook_;
  std::unique_ptr<standin::FakeDiscord> discord_;
  std::unique_ptr<e2e::BotProcess> process_;
  pid_t pid_ = 0;
  int members_used_ = 0;
  std::uint64_t ids_used_ = 0;
  std::mutex mu_;
  std::map<std::int64_t, Clock::time_point> dispatched_;  // GUARDED_BY(mu_): seq -> first handed to a writer
};

}  // namespace e2ebench
