// The bot process: configuration, start-up, then waiting for SIGINT or SIGTERM, trimming the
// allocator now and then meanwhile.
#include <execinfo.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.h"
#include "discord/client.h"
#include "log.h"
#include "notify.h"
#include "ops/ops_server.h"
#include "ops/probe.h"
#include "poll/buttons.h"
#include "poll/commands.h"
#include "text.h"

namespace {

// Depth of the stack trace printed by a fatal stop.
constexpr int kMaxTraceFrames = 64;
// glibc keeps the pages its arenas freed (the TLS buffers of closed REST connections, some 85 KiB
// each) resident until trimmed; the REST pool trims once it is back to its few after a storm, but
// steady clicks keep it from ever getting there. A trim every 10 s, a walk over a few MiB,
// bounds what they leave resident to a few seconds' worth.
constexpr std::chrono::seconds kTrimEvery{10};

// A fatal start-up failure: after "getting config" and "defining intents", no further log line:
// the error's text, an empty line, the failing thread's stack, status 2.
[[noreturn]] void panic(const bot::Error& error) {
  std::string text = "panic: ";
  for (char c : error.text) {
    text.push_back(c);
    if (c == '\n') text.push_back('\t');
  }
  text += "\n\nthread main [running]:\n";
  bot::write_all(2, text);
  void* frames[kMaxTraceFrames];
  const int depth = ::backtrace(frames, kMaxTraceFrames);
  ::backtrace_symbols_fd(frames, depth, 2);
  std::_Exit(2);
}

// SIGINT and SIGTERM after start-up: the handler only writes the signal number into a pipe that
// main waits on, so it is async-signal-safe and works on whichever thread the kernel picks.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int sig) {
  if (g_signal_pipe[1] < 0) ::_exit(0);  // no pipe could be made: end right here
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void wait_for_termination_signal() {
  if (::pipe(g_signal_pipe) != 0) g_signal_pipe[0] = g_signal_pipe[1] = -1;
  struct sigaction action = {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the read below must see EINTR, which also lets ThreadSanitizer run a
  // handler it deferred. The client's threads block both signals, so nothing else is interrupted.
  action.sa_flags = 0;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  if (g_signal_pipe[0] < 0) {
    for (;;) ::pause();
  }
  // The main thread has nothing else to do: it gives the allocator's free pages back meanwhile.
  pollfd signal_fd{g_signal_pipe[0], POLLIN, 0};
  const int trim_ms = static_cast<int>(std::chrono::milliseconds(kTrimEvery).count());
  for (int ready; (ready = ::poll(&signal_fd, 1, trim_ms)) <= 0;) {
    if (ready == 0) ::malloc_trim(0);
    if (ready < 0 && errno != EINTR) break;
  }
  unsigned char byte = 0;
  while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  // `attendance-bot healthcheck` asks a running bot's /healthz; it logs nothing. Any other
  // argument is a mistake worth stopping for rather than starting a bot that ignores it.
  if (argc > 1) {
    if (argc == 2 && std::string_view(argv[1]) == "healthcheck") return ops::run_healthcheck();
    bot::write_all(2, "usage: attendance-bot [healthcheck]\n");
    return 2;
  }
  logging::info("getting config");
  const config cfg = getConfig();

  logging::info("defining intents");
  std::uint64_t intents = discord::intent_none;
  intents |= discord::intent_guilds | discord::intent_guild_messages;

  // The operators' endpoint, when asked for: opened before anything talks to Discord, so an
  // address that cannot be used stops the start at once.
  std::unique_ptr<ops::OpsServer> ops_server;
  if (!cfg.metricsAddress.empty()) {
    auto address = parse_listen_address(cfg.metricsAddress);
    if (!address) panic(bot::Error{"METRICS_ADDRESS: " + address.error().text});
    auto server = ops::OpsServer::start(address.value());
    if (!server) panic(bot::Error{"METRICS_ADDRESS: " + server.error().text});
    ops_server = std::move(server.value());
  }

  discord::ClientOptions options;
  options.token = cfg.botToken;
  options.intents = intents;
  options.api_url = cfg.apiURL;
  options.listeners.emplace_back(discord::CommandListener(attendance::commandListener));
  options.listeners.emplace_back(discord::ComponentListener(
      [](const discord::MessageComponentEvent& event) { attendance::interactListener(event); }));
  // systemd (Type=notify) shows the session in `systemctl status`, and its watchdog is fed only
  // while both io threads turn their loops (the gateway's, and the REST one that runs every
  // listener and answer), so a wedge in either stops the pings. Both do nothing without
  // NOTIFY_SOCKET.
  options.on_session_status = [ops = ops_server.get()](const discord::SessionStatus& session) {
    bot::notify::status(
        bot::notify::session_status_text(session.state, session.close_code, session.close_reason,
                                         session.identify_budget));
    if (ops) ops->session_status(session);
  };
  // The io tick also stamps both io threads' loops for /healthz: with the endpoint on it comes at
  // least every ops::kLoopTick.
  const auto watchdog = bot::notify::watchdog_interval();
  const bool watched = watchdog > std::chrono::milliseconds::zero();
  options.io_tick_interval = watchdog;
  if (ops_server) {
    options.io_tick_interval =
        watched ? std::min<std::chrono::milliseconds>(watchdog, ops::kLoopTick) : ops::kLoopTick;
  }
  if (options.io_tick_interval > std::chrono::milliseconds::zero()) {
    options.on_io_tick = [watched] {
      if (watched) bot::notify::watchdog();
    };
  }
  auto client = discord::Client::create(std::move(options));
  if (!client) panic(client.error());

  logging::info("writing Slash commands");
  if (auto failed = client.value()->overwrite_guild_commands(cfg.guildID, attendance::commands)) {
    logging::error("error while registering commands", {{"err", *failed}});
  }

  logging::info("starting bot");
  if (auto failed = client.value()->open()) panic(*failed);
  logging::info("bot startet successfully");
  bot::notify::ready();

  wait_for_termination_signal();
  // The client's threads are still running: end at once, without destructors racing them.
  std::_Exit(0);
}
