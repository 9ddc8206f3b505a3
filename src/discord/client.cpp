#include "discord/client.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "decimal.h"
#include "discord/gateway.h"
#include "discord/model.h"
#include "discord/payloads.h"
#include "discord/rest.h"
#include "discord/tls.h"
#include "discord/url.h"
#include "log.h"

namespace discord {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kInteractionCreate = "INTERACTION_CREATE";

// How long a delivery may hold the io thread before the standby thread runs the session in its
// place: far below a heartbeat interval, far above a click's few hundred microseconds.
constexpr std::chrono::milliseconds kStandbyCheck{10};

// Standard base64 alphabet, no padding accepted (the token's first part is written that way).
bot::Result<std::string> decode_base64_raw(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    if (v < 0) return bot::Error{"illegal base64 data at input byte " + std::to_string(i)};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFFu));
    }
  }
  // A lone trailing character carries fewer than 8 bits: the input was cut.
  if (in.size() % 4 == 1)
    return bot::Error{"illegal base64 data at input byte " + std::to_string(in.size() - 1)};
  return out;
}

// Interaction tokens are URL-safe in practice; anything else is escaped rather than trusted.
std::string escape_path_segment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// The client's threads leave SIGINT and SIGTERM to the process's main thread, so a handler the
// program installs there always runs on a thread that is free to take it.
void leave_termination_signals_to_main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string user_agent() { return "DiscordBot (" + std::string(client_address) + ", " + BOT_VERSION + ")"; }

}  // namespace

bot::Result<Snowflake> application_id_from_token(std::string_view token) {
  const std::string_view first = token.substr(0, token.find('.'));
  auto decoded = decode_base64_raw(first);
  if (!decoded) return decoded.error();
  const auto id = bot::parse_decimal_u64(decoded.value());
  if (!id) return bot::Error{"the token's first part does not decode to a decimal application id"};
  return *id;
}

class Client::Impl {
 public:
  Impl(ClientOptions options, Snowflake app_id, std::shared_ptr<asio::ssl::context> tls, Url api)
      : options_(std::move(options)),
        app_id_(app_id),
        tls_(std::move(tls)),
        work_(asio::make_work_guard(io_)),
        rest_(rest_io_, tls_, RestOptions{std::move(api), user_agent(), options_.timeouts}) {
    io_thread_ = std::thread([this] {
      leave_termination_signals_to_main();
      run_io();
    });
    standby_thread_ = std::thread([this] {
      leave_termination_signals_to_main();
      run_standby();
    });
  }

  ~Impl() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    standby_cv_.notify_all();
    if (gateway_) gateway_->stop();
    // Fails a listener's request in flight, so the io thread comes back from delivering.
    rest_.shutdown();
    work_.reset();
    io_.stop();
    standby_thread_.join();
    io_thread_.join();
  }

  Snowflake application_id() const { return app_id_; }

  // GET /gateway, without authorisation; the address is kept for open().
  bot::Status lookup_gateway() {
    auto response = rest_.request_here(HttpRequest{"GET", "/gateway", std::nullopt, std::nullopt});
    if (!response) return response.error();
    if (auto failed = expect_success(response.value())) return *failed;
    const auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (!body.is_object() || !body.contains("url") || !body["url"].is_string()) {
      return bot::Error{"gateway lookup: response has no url"};
    }
    auto url = parse_url(body["url"].get<std::string>());
    if (!url) return bot::Error{"gateway lookup: " + url.error().text};
    if (auto insecure = check_secure_transport(url.value()))
      return bot::Error{"gateway lookup: " + insecure->text};
    gateway_url_ = std::move(url.value());
    return std::nullopt;
  }

  bot::Status overwrite_guild_commands(Snowflake guild_id, const std::vector<ApplicationCommand>& commands) {
    HttpRequest request{
        "PUT",
        "/applications/" + std::to_string(app_id_) + "/guilds/" + std::to_string(guild_id) + "/commands",
        to_json(commands).dump(), "Bot " + options_.token};
    auto response = rest_.request_here(std::move(request));
    if (!response) return response.error();
    return expect_success(response.value());
  }

  bot::Status open() {
    if (gateway_) return bot::Error{"the gateway session is already open"};
    GatewayOptions gateway_options{gateway_url_, options_.token, options_.intents, std::string(client_name),
                                   options_.timeouts};
    gateway_ =
        std::make_unique<GatewaySession>(io_, tls_, std::move(gateway_options),
                                         [this](std::string_view event, std::int64_t, nlohmann::json&& d) {
                                           on_dispatch(event, std::move(d));
                                         });
    std::promise<void> connected;
    auto done = connected.get_future();
    gateway_->start([&connected] { connected.set_value(); });
    done.wait();
    return std::nullopt;
  }

 private:
  // On the gateway's strand: only interactions are queued; guild and message events are passed
  // over unstored.
  void on_dispatch(std::string_view event, nlohmann::json&& d) {
    if (event != kInteractionCreate) return;
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(d));
  }

  // The io thread reads an event and then delivers it itself, between two handlers: a click is
  // answered without waking another thread for it. While it delivers, nothing else runs the
  // gateway's io_context, unless the delivery lasts (run_standby).
  void run_io() {
    while (io_.run_one() != 0) deliver_queued();
  }

  // One event at a time, in arrival order, to the listeners in their order.
  void deliver_queued() {
    for (;;) {
      nlohmann::json d;
      {
        std::lock_guard lock(mu_);
        if (stopping_ || queue_.empty()) return;
        d = std::move(queue_.front());
        queue_.pop_front();
        delivering_ = true;
        ++delivery_;
        if (standby_idle_) standby_cv_.notify_one();
      }
      deliver(d);
      std::lock_guard lock(mu_);
      delivering_ = false;
    }
  }

  // A listener may wait long for Discord (a rate limit, a slow answer). The standby thread looks
  // in every kStandbyCheck while events are being delivered; when it finds the same delivery still
  // running, it runs the io_context until that delivery ends, so heartbeats, acknowledgements and
  // reads go on. It sleeps for good while no events come.
  void run_standby() {
    std::unique_lock lock(mu_);
    std::uint64_t seen = delivery_;
    while (!stopping_) {
      if (!delivering_ && delivery_ == seen) {
        standby_idle_ = true;
        standby_cv_.wait(lock, [this, seen] { return stopping_ || delivery_ != seen; });
        standby_idle_ = false;
        if (stopping_) break;
        // Woken by a delivery: look again a whole check later, even if this one is over by now,
        // so a run of short deliveries wakes this thread once per check, not once each.
      }
      seen = delivery_;
      standby_cv_.wait_for(lock, kStandbyCheck, [this] { return stopping_; });
      if (stopping_ || !delivering_ || delivery_ != seen) continue;
      // The delivery seen a check ago is still running.
      while (!stopping_ && delivering_ && delivery_ == seen) {
        lock.unlock();
        io_.run_one_for(kStandbyCheck);
        lock.lock();
      }
      // An event read here after the io thread found the queue empty would wait for its next
      // handler: hand it one.
      if (!stopping_ && !delivering_ && !queue_.empty()) asio::post(io_, [] {});
    }
  }

  void deliver(const nlohmann::json& d) {
    auto parsed = parse_interaction(d);
    if (!parsed) {
      logging::warn("interaction skipped", {{"err", parsed.error()}});
      return;
    }
    std::visit(
        [this](auto& event) {
          using Event = std::decay_t<decltype(event)>;
          if constexpr (!std::is_same_v<Event, std::monostate>) {
            event.responder = [this, id = event.id, token = event.token](ResponseType type,
                                                                         const MessageData& data) {
              return respond(id, token, type, data);
            };
            call_listeners(event);
          }
        },
        parsed.value());
  }

  template <class Event>
  void call_listeners(const Event& event) {
    using Wanted = std::conditional_t<std::is_same_v<Event, ApplicationCommandEvent>, CommandListener,
                                      ComponentListener>;
    for (const auto& listener : options_.listeners) {
      const auto* fn = std::get_if<Wanted>(&listener);
      if (fn == nullptr || !*fn) continue;
      // A listener's failure must not end the io thread.
      try {
        (*fn)(event);
      } catch (const std::exception& e) {
        logging::error("listener failed", {{"err", e.what()}});
      } catch (...) {
        logging::error("listener failed");
      }
    }
  }

  bot::Status respond(Snowflake id, const std::string& token, ResponseType type, const MessageData& data) {
    HttpRequest request{
        "POST", "/interactions/" + std::to_string(id) + "/" + escape_path_segment(token) + "/callback",
        interaction_response_body(type, data), std::nullopt};
    auto response = rest_.request_here(std::move(request));
    if (!response) return response.error();
    return expect_success(response.value());
  }

  ClientOptions options_;
  Snowflake app_id_;
  std::shared_ptr<asio::ssl::context> tls_;
  // The gateway session's, run by io_thread_, and by standby_thread_ while a delivery lasts.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // REST runs on the thread that asks (request_here): a click is answered without handing the
  // request to another thread and the answer back, two thread wake-ups per click.
  asio::io_context rest_io_{1};
  RestClient rest_;
  Url gateway_url_;
  std::unique_ptr<GatewaySession> gateway_;
  std::thread io_thread_;  // reads and delivers

  std::mutex mu_;
  std::deque<nlohmann::json> queue_;
  bool delivering_ = false;     // the io thread is in a listener
  std::uint64_t delivery_ = 0;  // counts deliveries begun
  bool standby_idle_ = false;   // the standby thread waits for the next delivery
  bool stopping_ = false;
  std::condition_variable standby_cv_;
  std::thread standby_thread_;
};

bot::Result<std::unique_ptr<Client>> Client::create(ClientOptions options) {
  if (options.token.empty()) return bot::Error{"please specify the token"};
  auto app_id = application_id_from_token(options.token);
  if (!app_id) return bot::Error{"error while getting application id from token: " + app_id.error().text};

  auto api = parse_url(options.api_url.empty() ? std::string(default_api_url) : options.api_url);
  if (!api) return bot::Error{"DISCORD_API_URL: " + api.error().text};
  if (auto insecure = check_secure_transport(api.value()))
    return bot::Error{"DISCORD_API_URL: " + insecure->text};

  auto tls = make_client_tls_context();
  if (!tls) return tls.error();

  auto impl = std::make_unique<Impl>(std::move(options), app_id.value(), std::move(tls.value()),
                                     std::move(api.value()));
  if (auto failed = impl->lookup_gateway()) return *failed;
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Snowflake Client::application_id() const { return impl_->application_id(); }

bot::Status Client::overwrite_guild_commands(Snowflake guild_id,
                                             const std::vector<ApplicationCommand>& commands) {
  return impl_->overwrite_guild_commands(guild_id, commands);
}

bot::Status Client::open() { return impl_->open(); }

}  // namespace discord
