// Every deadline and limit of the client, in one injectable record so tests can shrink them.
#pragma once

#include <chrono>

namespace discord {

using namespace std::chrono_literals;

struct Timeouts {
  // One REST attempt, connect to last body byte (Discord client contract: 20 s).
  std::chrono::milliseconds rest_attempt = 20s;
  // REST attempts in all, the first included, when Discord keeps answering 429.
  int rest_max_attempts = 10;

  // Gateway dial phases; a half-open connection that never says Hello is a failed dial.
  std::chrono::milliseconds tcp_connect = 10s;
  std::chrono::milliseconds tls_handshake = 10s;
  std::chrono::milliseconds ws_upgrade = 10s;
  std::chrono::milliseconds hello_wait = 20s;  // Discord sends Hello at once; 20 s is generous

  // Failed dials wait 2 s more per failure, up to 30 s.
  std::chrono::milliseconds dial_backoff_step = 2s;
  std::chrono::milliseconds dial_backoff_max = 30s;

  // Identify is limited by Discord to about one per 5 s per shard.
  std::chrono::milliseconds identify_min_interval = 5s;
  // Invalid Session (d=false): Discord asks for a random wait of 1-5 s before identifying.
  std::chrono::milliseconds invalid_session_wait_min = 1s;
  std::chrono::milliseconds invalid_session_wait_max = 5s;
  // Resumes that fail in a row before falling back to a fresh Identify.
  int max_resume_failures = 3;

  // Bound on one inflated gateway frame: Discord's largest payloads (GUILD_CREATE of big
  // guilds) stay far below this, so anything larger is hostile or broken.
  std::size_t max_frame_bytes = 16u << 20;
};

}  // namespace discord
