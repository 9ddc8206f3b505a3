#include "discord/ratelimit.h"

#include "text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

namespace discord {

using bot::iequals;

namespace {

using namespace std::chrono_literals;

// Discord always advises a wait on a 429; should one ever lack it, a second is a cautious guess
// that still stays well below the invalid-request ban threshold (10,000 per 10 minutes).
constexpr std::chrono::nanoseconds kDefaultRetryAfter = 1s;
// Discord's documented waits run to minutes (1337 s in its own example); a day bounds a garbled
// header without overflowing the clock arithmetic.
constexpr std::chrono::nanoseconds kMaxAdvisedWait = 24h;

using bot::all_digits;
using bot::trim;

std::optional<std::chrono::nanoseconds> from_seconds(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  const std::chrono::duration<double> wait(seconds);
  if (wait >= kMaxAdvisedWait) return kMaxAdvisedWait;
  return std::chrono::ceil<std::chrono::nanoseconds>(wait);
}

}  // namespace

std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text) {
  text = trim(text);
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())))) return std::nullopt;
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return from_seconds(seconds);
}

Route route_for(std::string_view method, std::string_view path) {
  path = path.substr(0, path.find('?'));
  Route route;
  // Each part appended in place: one allocation per string at most.
  route.key.reserve(method.size() + path.size() + 24);
  route.shape.reserve(method.size() + path.size() + 24);
  route.key.append(method).append(" ");
  route.shape = route.key;
  const auto append = [&](std::string_view key_part, std::string_view shape_part) {
    route.key.append("/").append(key_part);
    route.shape.append("/").append(shape_part);
  };
  // The segments one by one, with the two before each.
  std::string_view prev, prev2;
  bool any = false;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    any = true;
    const bool major_parent =
        prev == "channels" || prev == "guilds" || prev == "webhooks" || prev == "interactions";
    if (major_parent && all_digits(seg)) {
      append(seg, ":id");
      if (!route.major.empty()) route.major += "/";
      route.major += seg;
      if (prev == "interactions") route.global_exempt = true;
    } else if ((prev2 == "webhooks" || prev2 == "interactions") && all_digits(prev)) {
      // The webhook or interaction token: a secret, never kept. An interaction's id already tells
      // buckets apart; a webhook's limits are per id and token (Discord's rate limit docs: an
      // interaction's webhook has the application's id), so a digest of the token stands for it.
      if (prev2 == "webhooks") {
        char digest[24];
        std::snprintf(digest, sizeof digest, "-%016zx", std::hash<std::string_view>{}(seg));
        append(std::string(":token") + digest, ":token");
        route.major.append("/").append(digest + 1);
      } else {
        append(":token", ":token");
      }
    } else if (prev == "reactions") {
      append(":emoji", ":emoji");
    } else if (all_digits(seg)) {
      append(":id", ":id");
    } else {
      append(seg, seg);
    }
    prev2 = prev;
    prev = seg;
  }
  if (!any) {
    route.key += "/";
    route.shape += "/";
  }
  return route;
}

void RateLimitHeaders::take(std::string_view name, std::string_view value) {
  // Most of a response's headers are none of these: the length and first letter tell at once.
  if (name.size() < 11 || (name[0] != 'x' && name[0] != 'X' && name[0] != 'r' && name[0] != 'R')) return;
  const std::pair<std::string_view, std::optional<std::string_view>*> known[] = {
      {"X-RateLimit-Bucket", &bucket}, {"X-RateLimit-Remaining", &remaining},
      {"X-RateLimit-Reset-After", &reset_after}, {"X-RateLimit-Global", &global},
      {"X-RateLimit-Scope", &scope}, {"Retry-After", &retry_after}};
  for (const auto& [known_name, slot] : known) {
    if (name.size() == known_name.size() && iequals(name, known_name)) {
      if (!*slot) *slot = value;
      return;
    }
  }
}

RateLimitInfo read_rate_limit(unsigned status, const RateLimitHeaders& headers, std::string_view body) {
  RateLimitInfo info;
  if (const auto& bucket = headers.bucket; bucket && !trim(*bucket).empty()) info.bucket = std::string(trim(*bucket));
  if (const auto& remaining = headers.remaining) {
    const std::string_view text = trim(*remaining);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc{} && end == text.data() + text.size() && value >= 0) info.remaining = value;
  }
  if (const auto& reset_after = headers.reset_after) info.reset_after = parse_seconds(*reset_after);
  if (status != 429) return info;

  info.limited = true;
  if (const auto& global = headers.global) info.global = iequals(trim(*global), "true");
  if (const auto& scope = headers.scope) info.scope = std::string(trim(*scope));
  // The body's float is exact; the header is rounded up to whole seconds, so it is the fallback.
  std::optional<std::chrono::nanoseconds> wait;
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object()) {
    if (const auto it = json.find("global"); it != json.end() && it->is_boolean() && it->get<bool>())
      info.global = true;
    if (const auto it = json.find("retry_after"); it != json.end() && it->is_number())
      wait = from_seconds(it->get<double>());
  }
  if (const auto& retry_after = headers.retry_after; !wait && retry_after) wait = parse_seconds(*retry_after);
  info.retry_after = wait.value_or(kDefaultRetryAfter);
  return info;
}

RateLimiter::RateLimiter(Now now) : now_(std::move(now)) {}

std::string_view RateLimiter::bucket_key(const Route& route) {
  const auto it = hashes_.find(route.shape);
  if (it == hashes_.end()) return route.key;
  key_scratch_.clear();
  key_scratch_.append(it->second).append(" ").append(route.major);
  return key_scratch_;
}

RateLimiter::Clock::duration RateLimiter::wait_for(const Route& route) {
  const auto now = now_();
  prune(now);
  auto until = route.global_exempt ? Clock::time_point{} : global_until_;
  if (const auto it = buckets_.find(bucket_key(route)); it != buckets_.end()) {
    const Bucket& bucket = it->second;
    until = std::max(until, bucket.hold_until);
    if (bucket.remaining && *bucket.remaining - bucket.in_flight <= 0) until = std::max(until, bucket.reset_at);
  }
  return until > now ? until - now : Clock::duration::zero();
}

RateLimiter::Ticket RateLimiter::sent(const Route& route) {
  Ticket ticket{std::string(bucket_key(route))};
  ++bucket(ticket.bucket).in_flight;
  return ticket;
}

void RateLimiter::release(const std::string& key) {
  const auto it = buckets_.find(key);
  if (it == buckets_.end()) return;
  Bucket& bucket = it->second;
  if (bucket.in_flight > 0) --bucket.in_flight;
  if (bucket.in_flight > 0) return;
  // A bucket that holds nothing back goes at once (an interaction callback's, as a rule, whose
  // answer carried no counts); the others when their time comes.
  if (!bucket.remaining && bucket.hold_until <= now_()) {
    buckets_.erase(it);
    return;
  }
  revisit(key, std::max(bucket.hold_until, bucket.remaining ? bucket.reset_at : Clock::time_point{}));
}

RateLimiter::Bucket& RateLimiter::bucket(std::string_view key) {
  if (const auto it = buckets_.find(key); it != buckets_.end()) return it->second;
  return buckets_.emplace(std::string(key), Bucket{}).first->second;
}

void RateLimiter::revisit(std::string_view key, Clock::time_point at) {
  revisits_.emplace_back(at, std::string(key));
  std::push_heap(revisits_.begin(), revisits_.end(), std::greater<>());
}

void RateLimiter::unanswered(const Ticket& ticket) {
  release(ticket.bucket);
  prune(now_());
}

void RateLimiter::answered(const Ticket& ticket, const Route& route, const RateLimitInfo& info) {
  const auto now = now_();
  release(ticket.bucket);
  if (info.bucket) hashes_[route.shape] = *info.bucket;
  const auto until = [&](std::chrono::nanoseconds after) {
    return now + std::chrono::duration_cast<Clock::duration>(after);
  };
  if (info.limited && info.global) global_until_ = std::max(global_until_, until(info.retry_after));
  // An interaction is answered once, its callback retried one request at a time: its bucket's
  // counts hold something back only once spent. Kept anyway, they would be a bucket per click
  // for the length of its window (some 500 KiB at 9,000 clicks a second and a 1 s reset).
  const bool counts_matter = !route.global_exempt || (info.remaining && *info.remaining <= 0);
  const bool bucket_news = (info.remaining && info.reset_after && counts_matter) || (info.limited && !info.global);
  if (bucket_news) {
    // The hash may be new with this answer: the state goes where the next request will look.
    const std::string_view key = bucket_key(route);
    Bucket& bucket = this->bucket(key);
    // Within a window the count only falls: a higher one is an older answer overtaken on another
    // connection (or the next window, which the reset shows soon enough).
    if (info.remaining && info.reset_after && (!bucket.remaining || *info.remaining < *bucket.remaining)) {
      bucket.remaining = *info.remaining;
      bucket.reset_at = until(*info.reset_after);
    }
    if (info.limited && !info.global) bucket.hold_until = std::max(bucket.hold_until, until(info.retry_after));
    if (bucket.in_flight == 0)
      revisit(key, std::max(bucket.hold_until, bucket.remaining ? bucket.reset_at : Clock::time_point{}));
  }
  prune(now);
}

void RateLimiter::prune(Clock::time_point now) {
  while (!revisits_.empty() && revisits_.front().first <= now) {
    std::pop_heap(revisits_.begin(), revisits_.end(), std::greater<>());
    const std::string key = std::move(revisits_.back().second);
    revisits_.pop_back();
    const auto it = buckets_.find(key);
    if (it == buckets_.end()) continue;
    Bucket& bucket = it->second;
    if (bucket.remaining && bucket.reset_at <= now) bucket.remaining.reset();
    // One still in use, or held longer by a later answer, is named again when that ends.
    if (bucket.in_flight == 0 && !bucket.remaining && bucket.hold_until <= now) buckets_.erase(it);
  }
}

}  // namespace discord
