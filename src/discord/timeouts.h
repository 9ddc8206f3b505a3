// Every deadline and limit of the client, in one injectable record so tests can shrink them.
#pragma once

#include <chrono>
#include <cstddef>

namespace discord {

using namespace std::chrono_literals;

struct Timeouts {
  // One REST attempt, connect to last body byte (Discord client contract: 20 s).
  std::chrono::milliseconds rest_attempt = 20s;
  // REST attempts in all, the first included, when Discord keeps answering 429.
  int rest_max_attempts = 10;
  // A kept-alive REST connection idle for longer is closed rather than reused: NAT routers and
  // load balancers forget idle TCP connections silently (60 s is a common load-balancer idle
  // limit), and a request written into a forgotten one meets no answer until rest_attempt ends.
  std::chrono::milliseconds rest_idle_max = 50s;
  // Kept-alive REST connections open at once, at most (fewer when the process may open fewer
  // descriptors: discord/descriptors.h); requests beyond wait for a free one. Over HTTP/1.1 a
  // connection carries one request at a time, so this many answers travel per round trip: 256
  // answer 1,000 clicks within one 3 s window at a 250 ms round trip, while an idle TLS connection
  // costs some 85 KiB and those beyond four close 2 s after a storm; discord.py's connector
  // allows 100, undici's pool has no bound.
  std::size_t rest_max_connections = 256;
  // A new REST connection not up after twice the fastest recent dial, and at least this, is raced
  // by another (DispatchLimits::hedge_min says why 200 ms).
  std::chrono::milliseconds rest_hedge_min = 200ms;
  // The command overwrite at start, all its attempts and 429 waits included: past it start-up
  // logs the failure and goes on, well within systemd's start timeout.
  std::chrono::milliseconds command_registration = 30s;

  // Gateway dial phases; a half-open connection that never says Hello is a failed dial.
  std::chrono::milliseconds tcp_connect = 10s;
  std::chrono::milliseconds tls_handshake = 10s;
  std::chrono::milliseconds ws_upgrade = 10s;
  std::chrono::milliseconds hello_wait = 20s;  // Discord sends Hello at once; 20 s is generous
  // A close frame the client sends gets this long to go out before the TCP connection is shut
  // (gateway.md: on a missed ACK, terminate the connection and resume at once).
  std::chrono::milliseconds close_grace = 1s;
  // A connection that goes on delivering but leaves a beat unacknowledged for three intervals and
  // at least this long is a zombie all the same: a backlog of frames can hold an ACK back for a
  // while, not for good.
  std::chrono::milliseconds ack_backlog_max = 15s;

  // Failed dials wait 2 s more per failure, up to 30 s (each jittered by +-20 %).
  std::chrono::milliseconds dial_backoff_step = 2s;
  std::chrono::milliseconds dial_backoff_max = 30s;
  // Failed dials in a row to the cached GET /gateway address before it is looked up again
  // (gateway.md, Get Gateway: fetch a new URL when the cached one cannot be connected to). With
  // the dial waits above that is one lookup per minute and a half at most during an outage.
  static constexpr int kRefreshAfterFailedDials = 3;
  int refresh_after_failed_dials = kRefreshAfterFailedDials;

  // A session counts as healthy once its connections stayed active this long in all (an Identify
  // and the Resumes after it) and one had a Heartbeat ACK while active; a session that ends
  // sooner is a short one and the next Identify backs off. The length bounds the loop itself:
  // sessions that each just pass it, identified afresh every time, spend at most
  // 24 h / 2 min = 720 identifies a day, under the identify budget below and Discord's 1000;
  // anything shorter backs off to the short-session cap. The ACK rules out a session that only
  // looked alive (one beat both ways comes within the first interval). A connection lost before
  // it had an ACK (or lived this long) makes the next Resume back off instead.
  static constexpr std::chrono::milliseconds kHealthySession = 2min;
  std::chrono::milliseconds healthy_session = kHealthySession;
  // Short sessions (or unanswered connections) in a row: the first is followed at once (Discord
  // asks for an immediate resume), then 1 s, doubling per further one, jittered by +-20 %.
  static constexpr std::chrono::milliseconds kShortSessionBackoffMin = 1s;
  std::chrono::milliseconds short_session_backoff_min = kShortSessionBackoffMin;
  // Cap before an Identify: 5 min (4-6 min jittered) keeps a bot whose every session Discord
  // ends to about 300 identifies a day, a third of Discord's 1000.
  static constexpr std::chrono::milliseconds kShortSessionIdentifyMax = 5min;
  std::chrono::milliseconds short_session_identify_max = kShortSessionIdentifyMax;
  // Cap before a Resume: resumes spend no identify, so the dial loop's own 30 s cap is enough to
  // end a tight resume loop.
  static constexpr std::chrono::milliseconds kShortSessionResumeMax = 30s;
  std::chrono::milliseconds short_session_resume_max = kShortSessionResumeMax;

  // Identify is limited by Discord to about one per 5 s per shard.
  std::chrono::milliseconds identify_min_interval = 5s;
  // Identifies allowed in any identify_budget_window: Discord resets the token at 1000 in 24 h
  // (gateway.md, Session Start Limit); 100 stay in reserve for what this process cannot count
  // (identifies of earlier runs of the process, of a second copy started by hand).
  static constexpr int kIdentifyBudget = 900;
  int identify_budget = kIdentifyBudget;
  static constexpr std::chrono::milliseconds kIdentifyBudgetWindow = 24h;  // Discord's window
  std::chrono::milliseconds identify_budget_window = kIdentifyBudgetWindow;
  // Invalid Session (d=false): Discord asks for a random wait of 1-5 s before identifying.
  std::chrono::milliseconds invalid_session_wait_min = 1s;
  std::chrono::milliseconds invalid_session_wait_max = 5s;
  // Discord's own count of session starts (GET /gateway/bot, session_start_limit): an Identify
  // is held back while the starts left, less those this process spent since the reading, are
  // at or below this. Discord resets the token when the count runs out, and a reading misses
  // what another copy of the bot spent since (a second process started by hand, a deploy
  // overlapping the old one): each such copy spends one start at its own start, and 2 leaves
  // room for one overlap of two copies.
  static constexpr int kSessionStartReserve = 2;
  int session_start_reserve = kSessionStartReserve;
  // A reading older than this is looked up again before the next Identify: once the backoff
  // has grown identifies are minutes apart, so that is one GET /gateway/bot per Identify, while
  // the Identifies of a quick burst go by the count kept since the reading.
  static constexpr std::chrono::milliseconds kSessionStartsFresh = 1min;
  std::chrono::milliseconds session_starts_fresh = kSessionStartsFresh;
  // GET /gateway and GET /gateway/bot, all attempts and 429 waits: a lookup that Discord keeps
  // answering 429 with a long retry_after gives up here rather than park start-up (systemd's
  // start timeout, 90 s by default, covers two of these and the command overwrite) or the
  // reconnect loop.
  static constexpr std::chrono::milliseconds kGatewayLookup = 10s;
  std::chrono::milliseconds gateway_lookup = kGatewayLookup;
  // Failed dials in a row to READY's resume_gateway_url before the Resume goes to the cached
  // GET /gateway address instead (gateway.md, Connecting, step 7: the cached URL is the way in
  // when the resume address cannot be used). One retry covers a hiccup; with the dial waits the
  // switch comes 5-7 s after the drop.
  static constexpr int kResumeAddressDials = 2;
  int resume_address_dials = kResumeAddressDials;
  // Resumes that reached Hello and failed in a row before falling back to a fresh Identify.
  int max_resume_failures = 3;
  // Dials to the resume address are retried with the dial waits for this long after the
  // session was lost. Discord does not document how long a lost session stays resumable; past a
  // few minutes a Resume mostly meets Invalid Session, and an address unreachable that long is
  // likelier gone than hiccuping, so the session is given up for a fresh Identify.
  static constexpr std::chrono::milliseconds kResumeDialWindow = 3min;
  std::chrono::milliseconds resume_dial_window = kResumeDialWindow;

  // Bound on one inflated gateway frame: Discord's largest payloads (GUILD_CREATE of big
  // guilds) stay far below this, so anything larger is hostile or broken.
  std::size_t max_frame_bytes = 16u << 20;

  // Discord refuses an interaction's first response after 3 s (receiving-and-responding.md,
  // Responding to an Interaction); an interaction older than this is skipped unanswered.
  std::chrono::milliseconds interaction_window = 3s;
  // Bytes of interactions waiting for the delivery thread (their texts counted); beyond this the
  // oldest is dropped. The answer window already bounds what is worth keeping: this only bounds
  // memory, far above any burst Discord sends (thousands of clicks of a few KiB each).
  std::size_t max_queued_interaction_bytes = 64u << 20;
};

}  // namespace discord
