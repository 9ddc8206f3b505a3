// The bot process: configuration, start-up, then waiting for SIGINT, SIGTERM or SIGHUP, trimming
// the allocator now and then meanwhile.
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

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
  // In the journal it comes at the critical priority; the rest of the report at the default.
  if (logging::default_logger().priority_prefix()) text.insert(0, logging::kCriticalPrefix);
  bot::write_all(2, text);
  void* frames[kMaxTraceFrames];
  const int depth = ::backtrace(frames, kMaxTraceFrames);
  ::backtrace_symbols_fd(frames, depth, 2);
  std::_Exit(2);
}

// Signals, from main's first line to the end:
// - SIGPIPE is ignored: a log reader that went away (`2>&1 | head`) costs the bot its log lines,
//   not its life; the failed write is dropped.
// - SIGINT and SIGTERM keep their default action during start-up. As PID 1 (a container without
//   an init) the kernel ignores a signal whose action is the default, so there they are caught
//   from the start and end the process at once with the status that action gives, 128 + the
//   signal. Once started, either ends the process with status 0.
// - SIGHUP (a closed terminal, or an operator asking for a reload, though no setting can be
//   reloaded) stops the bot as SIGTERM would in that phase, after one line saying why; unless it
//   was ignored when the process started (nohup).
// Every handler only writes the signal's number into a pipe, which is async-signal-safe and works
// on whichever thread the kernel picks; the stop thread reads it, logs and ends the process,
// whatever the main thread is blocked in.
int g_signal_pipe[2] = {-1, -1};
bool g_pid1 = false;                 // constant once the stop thread runs
std::atomic<bool> g_started{false};  // SIGINT and SIGTERM now mean a clean stop

extern "C" void on_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void catch_signal(int sig) {
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call of the thread that runs the handler sees EINTR, which lets
  // ThreadSanitizer run a handler it deferred.
  action.sa_flags = 0;
  ::sigaction(sig, &action, nullptr);
}

// The end that `sig` asks for in the phase the process is in.
[[noreturn]] void stop_on(int sig) {
  // The client's threads are still running: end at once, without destructors racing them.
  if (g_started.load()) std::_Exit(0);
  if (g_pid1) std::_Exit(128 + sig);
  // The default action, as if the signal had never been caught.
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

extern "C" void* run_stop_thread(void*) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return nullptr;  // cannot happen: this process holds the write end
    if (byte == SIGHUP) logging::info("SIGHUP received, stopping");
    stop_on(byte);
  }
}

void watch_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  g_pid1 = ::getpid() == 1;
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    panic(bot::Error{"cannot watch for signals: " + std::generic_category().message(errno)});
  }
  // The stop thread takes none of them itself, so its read is never interrupted.
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&watched, sig);
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &watched, &before);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int failed = ::pthread_create(&thread, &attr, run_stop_thread, nullptr);
  pthread_attr_destroy(&attr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (failed != 0) panic(bot::Error{"cannot watch for signals: " + std::generic_category().message(failed)});

  struct sigaction hangup = {};
  ::sigaction(SIGHUP, nullptr, &hangup);
  if (hangup.sa_handler != SIG_IGN) catch_signal(SIGHUP);
  if (g_pid1) {
    catch_signal(SIGINT);
    catch_signal(SIGTERM);
  }
}

// Start-up is over: from now on SIGINT and SIGTERM end the process with status 0.
void catch_termination_signals() {
  g_started.store(true);
  catch_signal(SIGINT);
  catch_signal(SIGTERM);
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
  watch_signals();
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
                                         session.identify_wait));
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
  if (cfg.tokenError) panic(*cfg.tokenError);
  auto client = discord::Client::create(std::move(options));
  if (!client) panic(client.error());

  logging::info("writing Slash commands");
  if (auto failed = client.value()->overwrite_guild_commands(cfg.guildID, attendance::commands)) {
    logging::error("error while registering commands", {{"err", *failed}});
  }

  logging::info("starting bot");
  if (auto failed = client.value()->open()) panic(*failed);
  logging::info("bot startet successfully");
  // Ready for systemd once SIGTERM is a clean stop.
  catch_termination_signals();
  bot::notify::ready();

  // The main thread has nothing else to do: it gives the allocator's free pages back until the
  // stop thread ends the process.
  for (;;) {
    std::this_thread::sleep_for(kTrimEvery);
    ::malloc_trim(0);
  }
}
