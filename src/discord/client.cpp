#include "discord/client.h"

#include <atomic>
#include <cstdlib>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <future>
#include <thread>
#include <type_traits>

#include "discord/delivery.h"
#include "discord/descriptors.h"
#include "discord/rest.h"
#include "discord/threads.h"
#include "discord/tls.h"
#include "discord/url.h"
#include "log.h"
#include "metrics.h"

namespace discord {

namespace {

namespace asio = boost::asio;

std::string user_agent() { return "DiscordBot (" + std::string(kClientAddress) + ", " + BOT_VERSION + ")"; }

// Without a watchdog the loops still show they turn, for a liveness probe: a check a second costs
// nothing and tells a wedge within seconds.
constexpr std::chrono::milliseconds kDefaultTickInterval{1000};
// An io thread whose last turn is older than this many tick intervals counts as wedged. The
// REST io thread answers a tick's check by the next tick when it turns: two intervals at most.
constexpr int kStaleTicks = 2;
// A liveness probe allows one interval more, for a tick itself running late on a busy host.
constexpr int kDeadTicks = 3;
// How long an edit of an interaction's message may wait to be sent: well inside the 15 minutes
// its token is valid (Discord's interaction docs), and long enough to ride out a 429.
constexpr std::chrono::seconds kEditGiveUp{60};

using SteadyClock = std::chrono::steady_clock;
std::int64_t stamp(SteadyClock::time_point t) { return t.time_since_epoch().count(); }
SteadyClock::time_point unstamp(std::int64_t s) { return SteadyClock::time_point(SteadyClock::duration(s)); }

}  // namespace

// Threads: the caller's (create, overwrite_guild_commands, open), the gateway's io thread
// (io_thread_: the session, the io tick, the interactions' age) and the REST io thread (inside
// rest_: every request, and as the delivery thread the listeners and the completions of their
// answers, which never wait). No thread waits on another's work except the caller's, at
// start-up.
class Client::Impl {
 public:
  Impl(ClientOptions options, Snowflake app_id, std::shared_ptr<asio::ssl::context> tls, Url api, ProxySettings proxy)
      : options_(std::move(options)),
        tls_(std::move(tls)),
        proxy_(std::move(proxy)),
        rest_(std::make_unique<RestClient>(tls_, RestOptions{std::move(api), user_agent(), options_.timeouts, proxy_})),
        api_(*rest_, options_.token, app_id),
        work_(asio::make_work_guard(io_)),
        tick_timer_(io_),
        tick_interval_(options_.io_tick_interval > std::chrono::milliseconds::zero() ? options_.io_tick_interval
                                                                                      : kDefaultTickInterval),
        age_(std::chrono::system_clock::now(), std::chrono::steady_clock::now()),
        delivery_(std::make_unique<EventDelivery>(
            EventDelivery::Limits{options_.timeouts.max_queued_interaction_bytes},
            [this](InteractionEvent& event, EventDelivery::Clock::time_point deadline) { deliver(event, deadline); },
            [this](EventDelivery::Task task) { rest_->post(std::move(task)); })) {
    arm_tick();
    io_thread_ = std::thread([this] {
      leave_termination_signals_to_main();
      io_.run();
    });
  }

  ~Impl() {
    // The tick posts to rest_: it ends before rest_ does.
    std::promise<void> ticks_ended;
    asio::post(io_, [this, &ticks_ended] {
      ticks_stopped_ = true;
      tick_timer_.cancel();
      ticks_ended.set_value();
    });
    ticks_ended.get_future().wait();
    // Order matters: no new events (no gateway handler runs once the session is destroyed),
    // then no listener or completion runs, then every request fails and the REST io thread
    // ends (it runs delivery_'s handlers, so delivery_ must outlive it), then the rest.
    gateway_.reset();
    delivery_->stop();
    rest_.reset();
    delivery_.reset();
    work_.reset();
    io_.stop();
    io_thread_.join();
  }

  DiscordApi& api() { return api_; }

  IoLoopTimes io_loop_times() const {
    return IoLoopTimes{unstamp(gateway_turned_.load(std::memory_order_relaxed)),
                       unstamp(rest_turned_.load(std::memory_order_relaxed))};
  }
  bool io_threads_alive(SteadyClock::time_point now) const {
    const auto times = io_loop_times();
    const auto limit = kDeadTicks * tick_interval_;
    return now - times.gateway <= limit && now - times.rest <= limit;
  }

  // GET /gateway/bot: the address and Discord's count of session starts. When it fails (an
  // answer that is not 2xx, 429s past the deadline, no answer), GET /gateway for the address
  // alone, and the local count holds identifies back on its own. Each under its deadline, so
  // no answer or retry_after parks start-up. When both fail, GET /gateway's error is start-up's,
  // with no log line before it.
  bot::Status lookup_gateway() {
    auto found = api_.gateway_bot(lookup_deadline());
    if (found) {
      gateway_url_ = std::move(found->url);
      session_starts_ = found->session_start_limit;
      return std::nullopt;
    }
    auto url = api_.gateway_url(lookup_deadline());
    if (!url) return url.error();
    warn_session_starts_unread(found.error());
    gateway_url_ = std::move(url.value());
    return std::nullopt;
  }

  bot::Status overwrite_guild_commands(Snowflake guild_id, const std::vector<ApplicationCommand>& commands) {
    return api_.overwrite_guild_commands(guild_id, commands,
                                         std::chrono::steady_clock::now() + options_.timeouts.command_registration);
  }

  bot::Status open() {
    if (gateway_) return bot::Error{"the gateway session is already open"};
    GatewayOptions gateway_options{gateway_url_, options_.token, options_.intents, std::string(kClientName),
                                   options_.timeouts, session_starts_};
    gateway_options.proxy = proxy_;
    GatewayHandlers handlers;
    handlers.on_interaction = [this](InteractionEvent&& event) { arrived(std::move(event)); };
    handlers.on_status = options_.on_session_status;
    handlers.refresh_url = [this](std::function<void(std::optional<Url>)> done) {
      api_.async_gateway_url(lookup_deadline(), [done = std::move(done)](bot::Result<Url> url) {
        if (!url) {
          logging::warn("gateway lookup failed, keeping the address", {{"err", url.error()}});
          done(std::nullopt);
          return;
        }
        done(std::move(url.value()));
      });
    };
    handlers.read_session_starts = [this](std::function<void(std::optional<SessionStartLimit>)> done) {
      api_.async_gateway_bot(lookup_deadline(), [done = std::move(done)](bot::Result<GatewayBot> found) {
        if (!found) {
          warn_session_starts_unread(found.error());
          done(std::nullopt);
          return;
        }
        done(found->session_start_limit);
      });
    };
    gateway_ = std::make_unique<GatewaySession>(io_, tls_, std::move(gateway_options), std::move(handlers));
    std::promise<void> connected;
    auto done = connected.get_future();
    gateway_->start([&connected] { connected.set_value(); });
    done.wait();
    return std::nullopt;
  }

 private:
  std::chrono::steady_clock::time_point lookup_deadline() const {
    return std::chrono::steady_clock::now() + options_.timeouts.gateway_lookup;
  }

  static void warn_session_starts_unread(const bot::Error& error) {
    logging::warn("session start limit lookup failed, using the local count", {{"err", error}});
  }

  // On the io thread, every tick interval: proof that this event loop turns, and a check posted
  // to the REST io thread, whose answer by the next tick proves that one turns too. The io tick
  // goes out only while both do.
  void arm_tick() {
    tick_timer_.expires_after(tick_interval_);
    tick_timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || ticks_stopped_) return;
      const auto now = SteadyClock::now();
      gateway_turned_.store(stamp(now), std::memory_order_relaxed);
      metrics::stamp(metrics::counters().gateway_loop_steady_ms);
      const bool rest_turns = now - unstamp(rest_turned_.load(std::memory_order_relaxed)) <= kStaleTicks * tick_interval_;
      rest_->post([this] {
        rest_turned_.store(stamp(SteadyClock::now()), std::memory_order_relaxed);
        metrics::stamp(metrics::counters().rest_loop_steady_ms);
      });
      if (rest_turns && options_.io_tick_interval > std::chrono::milliseconds::zero() && options_.on_io_tick) {
        options_.on_io_tick();
      }
      arm_tick();
    });
  }

  // On the io thread: the answer's deadline from the interaction's age as Discord counts it. An
  // interaction already past its window (a replay after a resume) is skipped here, so it never
  // waits in front of fresh ones.
  void arrived(InteractionEvent&& event) {
    const auto now = std::chrono::steady_clock::now();
    const Snowflake id = interaction_id(event);
    const auto age = age_.age(id, now);
    const auto kind =
        std::holds_alternative<ApplicationCommandEvent>(event) ? metrics::Kind::command : metrics::Kind::button;
    metrics::interaction_received(kind);
    if (age >= options_.timeouts.interaction_window) {
      metrics::interaction_ended(kind, metrics::Ending::dropped);
      logging::debug("interaction skipped",
                     {{"id", id},
                      {"reason", "answer window passed"},
                      {"age_ms", std::chrono::duration_cast<std::chrono::milliseconds>(age).count()}});
      return;
    }
    delivery_->push(std::move(event), now - age + options_.timeouts.interaction_window);
  }

  // On the delivery thread: the event to the listeners of its kind, in their order. A
  // listener's answer goes out on the REST io thread; its completion comes back here.
  void deliver(InteractionEvent& event, EventDelivery::Clock::time_point deadline) {
    std::visit(
        [this, deadline](auto& e) {
          using Event = std::decay_t<decltype(e)>;
          if constexpr (!std::is_same_v<Event, std::monostate>) {
            e.deadline = deadline;
            e.answer_slots = [this] { return rest_->free_slots(); };
            // A completion comes back on the delivery thread.
            const auto back_here = [this](ResponseDone done) {
              return [this, done = std::move(done)](AnswerResult outcome) {
                if (done) delivery_->post([done, outcome = std::move(outcome)] { done(outcome); });
              };
            };
            e.responder = [this, id = e.id, token = e.token, deadline, back_here](
                              ResponseType type, const MessageData& data, ResponseDone done) {
              api_.respond(id, token, type, data, deadline, back_here(std::move(done)));
            };
            e.editor = [this, token = e.token, back_here](const MessageData& data, ResponseDone done) {
              api_.edit_original_response(token, data, std::chrono::steady_clock::now() + kEditGiveUp,
                                          back_here(std::move(done)));
            };
            call_listeners(e);
          }
        },
        event);
  }
  template <class Event>
  void call_listeners(const Event& event) {
    using Wanted = std::conditional_t<std::is_same_v<Event, ApplicationCommandEvent>, CommandListener,
                                      ComponentListener>;
    for (const auto& listener : options_.listeners) {
      const auto* fn = std::get_if<Wanted>(&listener);
      if (fn == nullptr || !*fn) continue;
      // One listener's failure must not keep the next from its event.
      try {
        (*fn)(event);
      } catch (const std::exception& e) {
        logging::error("listener failed", {{"err", e.what()}});
      } catch (...) {
        logging::error("listener failed");
      }
    }
  }

  // Constant after construction.
  const ClientOptions options_;
  const std::shared_ptr<asio::ssl::context> tls_;
  const ProxySettings proxy_;  // read from the environment once, at creation

  std::unique_ptr<RestClient> rest_;  // thread-safe; reset before delivery_ on the way out
  DiscordApi api_;                    // over rest_
  Url gateway_url_;  // set by lookup_gateway, before the io thread uses it
  std::optional<SessionStartLimit> session_starts_;  // likewise; nullopt when it could not be read
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer tick_timer_;             // io thread only
  const std::chrono::milliseconds tick_interval_;
  bool ticks_stopped_ = false;  // io thread only
  // When each io thread last turned (stamp()); any thread.
  std::atomic<std::int64_t> gateway_turned_{stamp(SteadyClock::now())};
  std::atomic<std::int64_t> rest_turned_{stamp(SteadyClock::now())};
  InteractionAge age_;                        // io thread only
  std::unique_ptr<GatewaySession> gateway_;  // made by open(); its handlers run on the io thread
  std::unique_ptr<EventDelivery> delivery_;  // thread-safe; reset first on the way out
  std::thread io_thread_;
};

bot::Result<std::unique_ptr<Client>> Client::create(ClientOptions options) {
  if (options.token.empty()) return bot::Error{"please specify the token"};
  auto app_id = application_id_from_token(options.token);
  if (!app_id) return bot::Error{"error while getting application id from token: " + app_id.error().text};

  auto api = parse_url(options.api_url.empty() ? std::string(kDefaultApiUrl) : options.api_url);
  if (!api) return bot::Error{"DISCORD_API_URL: " + api.error().text};
  if (auto insecure = check_secure_transport(api.value())) return bot::Error{"DISCORD_API_URL: " + insecure->text};

  // Before anything is sent: a proxy address this client cannot use stops the start.
  auto proxy = proxy_settings([](const char* name) { return std::getenv(name); });
  if (!proxy) return proxy.error();

  auto tls = make_client_tls_context();
  if (!tls) return tls.error();
  // The REST pool's bound follows what the process may open.
  raise_descriptor_limit();

  auto impl = std::make_unique<Impl>(std::move(options), app_id.value(), std::move(tls.value()),
                                     std::move(api.value()), std::move(proxy.value()));
  if (auto failed = impl->lookup_gateway()) return *failed;
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Snowflake Client::application_id() const { return impl_->api().application_id(); }

bot::Status Client::overwrite_guild_commands(Snowflake guild_id, const std::vector<ApplicationCommand>& commands) {
  return impl_->overwrite_guild_commands(guild_id, commands);
}

bot::Status Client::open() { return impl_->open(); }

IoLoopTimes Client::io_loop_times() const { return impl_->io_loop_times(); }

bool Client::io_threads_alive(std::chrono::steady_clock::time_point now) const { return impl_->io_threads_alive(now); }

}  // namespace discord
