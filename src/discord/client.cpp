#include "discord/client.h"

#include <atomic>
#include <cstdlib>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <future>
#include <optional>
#include <type_traits>

#include "discord/delivery.h"
#include "discord/descriptors.h"
#include "discord/liveness.h"
#include "discord/rest.h"
#include "discord/tls.h"
#include "discord/url.h"
#include "log.h"
#include "metrics.h"

namespace discord {

namespace {

namespace asio = boost::asio;

std::string user_agent() { return "DiscordBot (" + std::string(kClientAddress) + ", " + BOT_VERSION + ")"; }

// How long an edit of an interaction's message may wait to be sent: well inside the 15 minutes
// its token is valid (Discord's interaction docs), and long enough to ride out a 429.
constexpr std::chrono::seconds kEditGiveUp{60};

using SteadyClock = std::chrono::steady_clock;
std::int64_t stamp(SteadyClock::time_point t) { return t.time_since_epoch().count(); }
SteadyClock::time_point unstamp(std::int64_t s) { return SteadyClock::time_point(SteadyClock::duration(s)); }

}  // namespace

// Threads: the caller's (create, overwrite_guild_commands, open) and the io thread inside rest_:
// the gateway session, every request, the io tick, the interactions' age, and as the delivery
// thread the listeners and the completions of their answers. Nothing on it ever waits: a click's
// work there is microseconds beside the heartbeat interval. No thread waits on another's work
// except the caller's, at start-up and on the way out.
class Client::Impl {
 public:
  Impl(ClientOptions options, Snowflake app_id, std::shared_ptr<asio::ssl::context> tls, Url api, ProxySettings proxy)
      : options_(std::move(options)),
        tls_(std::move(tls)),
        proxy_(std::move(proxy)),
        rest_(std::make_unique<RestClient>(tls_, RestOptions{std::move(api), user_agent(), options_.timeouts, proxy_})),
        api_(*rest_, options_.token, app_id),
        tick_timer_(std::in_place, rest_->io_context()),
        tick_interval_(options_.io_tick_interval > std::chrono::milliseconds::zero() ? options_.io_tick_interval
                                                                                      : kLoopTick),
        age_(std::chrono::system_clock::now(), std::chrono::steady_clock::now()),
        delivery_(std::make_unique<EventDelivery>(
            EventDelivery::Limits{options_.timeouts.max_queued_interaction_bytes},
            [this](InteractionEvent& event, EventDelivery::Clock::time_point deadline) { deliver(event, deadline); },
            [this](EventDelivery::Task task) { rest_->post(std::move(task)); },
            [this] { return rest_->io_context().get_executor().running_in_this_thread(); })) {
    rest_->post([this] {
      arm_tick();
      // Room for answers opened: the listener that asked is told, as a task of the delivery queue.
      rest_->on_room([this] {
        if (room_wake_) delivery_->post([this] {
            if (room_wake_) room_wake_();
          });
      });
    });
  }

  ~Impl() {
    // On the io thread, in this order: no tick and no new event (no gateway handler runs once the
    // session is destroyed), then no listener or completion runs. What holds the loop's timers
    // and sockets goes before the loop does.
    std::promise<void> ended;
    rest_->post([this, &ended] {
      tick_timer_.reset();
      gateway_.reset();
      delivery_->stop();
      ended.set_value();
    });
    ended.get_future().wait();
    // Every request fails and the io thread ends; it runs delivery_'s handlers, so delivery_
    // outlives it.
    rest_.reset();
    delivery_.reset();
  }

  DiscordApi& api() { return api_; }

  SteadyClock::time_point io_loop_turned() const { return unstamp(turned_.load(std::memory_order_relaxed)); }
  bool io_loop_alive(SteadyClock::time_point now) const { return loop_turns(io_loop_turned(), now, tick_interval_); }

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
    gateway_ = std::make_unique<GatewaySession>(rest_->io_context(), tls_, std::move(gateway_options),
                                                std::move(handlers));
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

  // On the io thread, every tick interval: the tick's handler running at all proves that the
  // loop turns (it runs behind whatever was queued before it). A wedged loop stops the stamps and
  // the io tick alike.
  void arm_tick() {
    tick_timer_->expires_after(tick_interval_);
    tick_timer_->async_wait([this](boost::system::error_code ec) {
      if (ec || !tick_timer_) return;
      turned_.store(stamp(SteadyClock::now()), std::memory_order_relaxed);
      metrics::stamp(metrics::counters().io_loop_steady_ms);
      if (options_.io_tick_interval > std::chrono::milliseconds::zero() && options_.on_io_tick) options_.on_io_tick();
      arm_tick();
    });
  }

  // On the io thread, from the gateway session: the answer's deadline from the interaction's age as Discord counts it. An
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

  // On the io thread, from the delivery queue: the event to the listeners of its kind, in their
  // order. A listener's answer goes out on the same thread; its completion comes back as a task
  // of the delivery queue, which runs before the next queued event.
  void deliver(InteractionEvent& event, EventDelivery::Clock::time_point deadline) {
    std::visit(
        [this, deadline](auto& e) {
          using Event = std::decay_t<decltype(e)>;
          if constexpr (!std::is_same_v<Event, std::monostate>) {
            e.deadline = deadline;
            e.answer_slots = [this] { return rest_->free_slots(); };
            e.watch_answer_room = [this](std::function<void()> wake) { room_wake_ = std::move(wake); };
            // One object answers for the interaction, shared by its responder and editor and by
            // every copy the listeners keep of them.
            auto answers = std::make_shared<Answers>(*this, e.id, e.token, deadline);
            e.responder = Responder(std::shared_ptr<Responder::Target>(answers));
            e.editor = Editor(std::shared_ptr<Editor::Target>(answers));
            call_listeners(e);
            // The event goes once the listeners return: the token moves over, if they kept a way to answer.
            e.responder = nullptr;
            e.editor = nullptr;
            if (answers.use_count() > 1) answers->keep_token(std::move(e.token));
          }
        },
        event);
  }

  // What an interaction's answers need, for as long as a listener keeps its responder or editor.
  class Answers final : public Responder::Target, public Editor::Target {
   public:
    // `token` is the event's, borrowed while the listeners run (every answer they start then
    // takes its own copy in its request); keep_token() moves it here once they return.
    Answers(Impl& client, Snowflake id, const std::string& token, EventDelivery::Clock::time_point deadline)
        : client_(client), id_(id), token_(&token), deadline_(deadline) {}

    void keep_token(std::string&& token) {
      kept_token_ = std::move(token);
      token_ = &kept_token_;
    }

    void call(ResponseType type, const MessageData& data, ResponseDone done) override {
      client_.api_.respond(id_, *token_, type, data, deadline_, client_.back_here(std::move(done)));
    }
    void call(const MessageData& data, ResponseDone done) override {
      client_.api_.edit_original_response(*token_, data, std::chrono::steady_clock::now() + kEditGiveUp,
                                          client_.back_here(std::move(done)));
    }

   private:
    Impl& client_;
    const Snowflake id_;
    const std::string* token_;  // the event's until keep_token, then kept_token_
    std::string kept_token_;
    const EventDelivery::Clock::time_point deadline_;
  };

  // An answer's REST outcome, read as the answer's, goes back to the delivery thread for `done`.
  RestReport back_here(ResponseDone done) {
    if (!done) return [](const RestOutcome&) {};
    return [this, done = std::move(done)](const RestOutcome& sent) mutable {
      delivery_->post(std::move(done), answer_result(sent));
    };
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

  std::unique_ptr<RestClient> rest_;  // thread-safe; owns the io thread; reset before delivery_
  DiscordApi api_;                    // over rest_
  Url gateway_url_;  // set by lookup_gateway, before the io thread uses it
  std::optional<SessionStartLimit> session_starts_;  // likewise; nullopt when it could not be read
  std::optional<asio::steady_timer> tick_timer_;  // io thread only; reset there on the way out
  const std::chrono::milliseconds tick_interval_;
  // When the io loop last turned (stamp()); any thread.
  std::atomic<std::int64_t> turned_{stamp(SteadyClock::now())};
  InteractionAge age_;                        // io thread only
  std::unique_ptr<GatewaySession> gateway_;  // made by open(); io thread only once made; its handlers run there
  std::unique_ptr<EventDelivery> delivery_;  // thread-safe; stopped on the io thread on the way out
  std::function<void()> room_wake_;  // a listener's, for room for answers; on the io thread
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

std::chrono::steady_clock::time_point Client::io_loop_turned() const { return impl_->io_loop_turned(); }

bool Client::io_loop_alive(std::chrono::steady_clock::time_point now) const { return impl_->io_loop_alive(now); }

}  // namespace discord
