// discord-standin: the local Discord stand-in as a process, for the demo and the benchmarks.
// Prints "api_url=... gateway_url=... ca_file=..." on stdout, logs what it receives on stderr,
// and runs until SIGINT or SIGTERM.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "support/standin.h"

namespace {

// Only prints the text. Each caller then returns 64 itself, which keeps a bad command line apart
// from the status 1 of a failure at run time.
void usage() {
  std::fprintf(stderr,
               "usage: discord-standin [--tls] [--pki-dir DIR] [--heartbeat-ms N] [--token T]\n"
               "                       [--no-guild-traffic] [--guild-create-bytes N]\n"
               "                       [--rest-delay MS] [--window MS] [--heartbeat-timeout MS]\n"
               "                       [--identify-rate-limit] [--max-concurrency N]\n"
               "                       [--identify-daily-limit N] [--send-rate-limit]\n"
               "  --rest-delay MS          hold every REST request MS before answering (default 0)\n"
               "  --window MS              an interaction's answer window (default 3000)\n"
               "  --heartbeat-timeout MS   close a connection silent for MS with 4009\n"
               "                           (default 1.5 heartbeat intervals; 0: never)\n"
               "  --identify-rate-limit    answer identifies beyond max_concurrency per 5 s with op 9\n"
               "  --max-concurrency N      session_start_limit.max_concurrency (default 1)\n"
               "  --identify-daily-limit N identifies per 24 h before 4004 (default 1000)\n"
               "  --send-rate-limit        close a connection sending over 120 payloads per 60 s (4008)\n");
}

// A whole non-negative decimal number, or nullopt.
std::optional<long> number(const char* v) {
  // Turns away a missing or an empty argument first, because strtol would read an empty one as 0
  // and leave `end` on the terminator, just as it does for a real number.
  if (!v || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // Anything left after the digits fails the whole argument: "250ms" stops at 'm' and gives
  // nullopt, while "250" gives 250. Zero passes, which --heartbeat-timeout depends on.
  if (*end != '\0' || n < 0) return std::nullopt;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Options options;
  bool tls = false;
  bool guild_traffic = true;
  std::optional<std::size_t> guild_create_bytes;
  std::string pki_dir;
  std::optional<std::chrono::milliseconds> rest_delay, window, heartbeat_timeout;
  std::optional<int> max_concurrency, daily_limit;
  bool identify_rate_limit = false, send_rate_limit = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances `i` past the value, so the loop's own increment lands on the next flag. The next
    // argument is taken whatever it looks like: `--token --tls` makes "--tls" the token and leaves
    // TLS off.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    if (arg == "--tls") {
      tls = true;
    } else if (arg == "--pki-dir") {
      const char* v = value();
      if (!v) return usage(), 64;
      pki_dir = v;
    } else if (arg == "--heartbeat-ms") {
      const char* v = value();
      char* end = nullptr;
      long ms = v ? std::strtol(v, &end, 10) : 0;
      // The null check has to come first, because `end` is still null when no value followed the
      // flag. Unlike number(), this flag turns down 0.
      if (!v || *end != '\0' || ms <= 0) return usage(), 64;
      options.heartbeat_interval = std::chrono::milliseconds(ms);
    } else if (arg == "--no-guild-traffic") {
      guild_traffic = false;
    } else if (arg == "--guild-create-bytes") {
      const char* v = value();
      char* end = nullptr;
      const unsigned long long bytes = v ? std::strtoull(v, &end, 10) : 0;
      if (!v || *end != '\0' || bytes == 0) return usage(), 64;
      guild_create_bytes = static_cast<std::size_t>(bytes);
    } else if (arg == "--rest-delay" || arg == "--window" || arg == "--heartbeat-timeout") {
      // The three flags share one parse. The nested conditional below picks the optional itself as
      // an lvalue, so the assignment writes to the variable that belongs to the flag.
      const auto ms = number(value());
      if (!ms) return usage(), 64;
      (arg == "--rest-delay" ? rest_delay : arg == "--window" ? window : heartbeat_timeout) =
          std::chrono::milliseconds(*ms);
    } else if (arg == "--max-concurrency" || arg == "--identify-daily-limit") {
      const auto n = number(value());
      // The cap keeps the narrowing from long to int lossless.
      if (!n || *n > 1'000'000) return usage(), 64;
      (arg == "--max-concurrency" ? max_concurrency : daily_limit) = static_cast<int>(*n);
    } else if (arg == "--identify-rate-limit") {
      identify_rate_limit = true;
    } else if (arg == "--send-rate-limit") {
      send_rate_limit = true;
    } else if (arg == "--token") {
      const char* v = value();
      if (!v) return usage(), 64;
      options.token = v;
    } else {
      usage();
      return 64;
    }
  }

  // Block the two signals before any thread starts so that only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    // Lives outside the TLS branch because the line printed for the caller reads ca_file with or
    // without TLS.
    standin::TestPki pki;
    if (tls) {
      if (pki_dir.empty()) {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char templ[] = "/tmp/discord-standin-XXXXXX";
        if (!mkdtemp(templ)) {
          std::perror("mkdtemp");
          return 1;
        }
        pki_dir = templ;
      }
      // The certificate paths must be in `options` before the constructor below receives them.
      pki = standin::TestPki::generate(pki_dir);
      options.tls = true;
      options.cert_file = pki.cert_file;
      options.key_file = pki.key_file;
    }
    standin::FakeDiscord discord(options);
    discord.set_guild_traffic(guild_traffic);
    if (guild_create_bytes) discord.set_guild_create_bytes(*guild_create_bytes);
    if (rest_delay) discord.set_rest_delay(*rest_delay);
    if (window) discord.set_interaction_window(*window);
    if (heartbeat_timeout) {
      // Zero stands for "never" on the command line, so it becomes a factor of 0 and is not passed
      // on as a timeout of no length.
      if (*heartbeat_timeout == std::chrono::milliseconds::zero())
        discord.set_heartbeat_timeout_factor(0);
      else
        discord.set_heartbeat_timeout(*heartbeat_timeout);
    }
    if (max_concurrency) discord.set_max_concurrency(*max_concurrency);
    if (daily_limit) discord.set_identify_daily_limit(*daily_limit);
    discord.set_identify_rate_limit(identify_rate_limit);
    discord.set_send_rate_limit(send_rate_limit);
    std::mutex log_mu;
    discord.set_log([&log_mu](const std::string& line) {
      std::lock_guard lock(log_mu);
      std::fprintf(stderr, "%s\n", line.c_str());
    });
    std::printf("api_url=%s gateway_url=%s ca_file=%s\n", discord.api_url().c_str(),
                discord.gateway_url().c_str(), pki.ca_file.c_str());
    // Stdout is fully buffered when it is a pipe, and the process is about to block. Without the
    // flush a script waiting for the URLs would not get them until exit.
    std::fflush(stdout);
    int sig = 0;
    // A signal that came in after the mask was set stays pending and is taken here at once.
    // Leaving the block then destroys `discord` before main returns 0.
    sigwait(&signals, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "discord-standin: %s\n", e.what());
    return 1;
  }
  return 0;
}
