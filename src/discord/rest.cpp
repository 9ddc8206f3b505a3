#include "discord/rest.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "discord/ratelimit.h"
#include "discord/tls.h"
#include "log.h"
#include "text.h"

namespace discord {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Discord's answers are small JSON documents; 8 MiB is far above the largest (long lists of
// guild members or messages) and still bounds what a broken peer can make us buffer.
constexpr std::uint64_t kMaxResponseBody = 8u << 20;
// Beast's default header limit (8 KiB) is tight beside Cloudflare's headers; 64 KiB is generous.
constexpr std::uint32_t kMaxResponseHeader = 64u << 10;
// A body quoted in an error text is cut here, so an HTML error page cannot flood the log.
constexpr std::size_t kMaxBodyInError = 4096;

constexpr const char* kShutDownText = "REST client shut down";

// Header values and targets go on the wire verbatim: a CR, LF or other control character would
// let a value end its header line and start another.
bool safe_field(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool safe_target(std::string_view s) {
  return !s.empty() && s.front() == '/' && safe_field(s) && s.find(' ') == s.npos;
}

// Sending these twice does what sending them once does, so one that may or may not have reached
// the server can go again. A POST cannot: an interaction callback sent twice is answered 40060.
bool may_send_twice(std::string_view method) { return method == "GET" || method == "PUT"; }

long long whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string response_error_text(const HttpResponse& response) {
  const auto json = nlohmann::json::parse(response.body, nullptr, false);
  if (json.is_object()) {
    const auto code = json.find("code");
    const auto message = json.find("message");
    if (code != json.end() && message != json.end() && message->is_string()) {
      if (code->is_number_unsigned())
        return std::to_string(code->get<std::uint64_t>()) + ": " + message->get<std::string>();
      if (code->is_number_integer())
        return std::to_string(code->get<std::int64_t>()) + ": " + message->get<std::string>();
    }
  }
  std::string reason = response.reason;
  if (reason.empty()) reason = std::string(http::obsolete_reason(http::int_to_status(response.status)));
  std::string body = response.body.substr(0, kMaxBodyInError);
  if (response.body.size() > kMaxBodyInError) body += "...";
  return "Status: " + std::to_string(response.status) + " " + reason + ", Body: " + body;
}

bot::Status expect_success(const HttpResponse& response) {
  if (response.status == 200 || response.status == 201 || response.status == 204) return std::nullopt;
  return bot::Error{response_error_text(response)};
}

// Lock order: turn_mu_ before state_mu_. A caller holds turn_mu_ for one attempt (it alone runs
// io_ and touches the connection meanwhile) and state_mu_ briefly for the limiter; it sleeps out
// a rate limit on wake_ holding neither.
class RestClient::Impl {
 public:
  using Clock = std::chrono::steady_clock;

  Impl(std::shared_ptr<ssl::context> tls, RestOptions options)
      : tls_ctx_(std::move(tls)), options_(std::move(options)) {
    config_error_ = check_secure_transport(options_.base);
    if (!config_error_ && options_.base.tls() && !tls_ctx_)
      config_error_ = bot::Error{"https needs a TLS context"};
    if (options_.timeouts.rest_max_attempts < 1) options_.timeouts.rest_max_attempts = 1;
  }

  bot::Result<HttpResponse> request(const HttpRequest& request);

  void shutdown() {
    std::lock_guard state(state_mu_);
    shut_ = true;
    // Ends a run_one in progress; one not yet begun sees shut_ first (see run_until).
    io_.stop();
    wake_.notify_all();
  }

 private:
  enum class Ran { done, shut_down, timed_out };

  // How an attempt that got no usable answer ended.
  struct Failure {
    bot::Error error;
    // On a reused connection, before a byte of the answer came: the server may never have read
    // the request (it closed the connection just as we wrote), or may have acted on it.
    bool unanswered_on_reused = false;
  };

  bot::Result<http::request<http::string_body>> build(const HttpRequest& request) const;
  std::variant<HttpResponse, Failure> attempt(const http::request<http::string_body>& message);
  bot::Status open(Clock::time_point deadline);
  bool reusable();
  bool peer_closed();
  void close_connection();

  // Runs io_ on this thread until `done` holds, the client shuts down or `deadline` passes.
  template <class Done>
  Ran run_until(const Done& done, Clock::time_point deadline = Clock::time_point::max()) {
    {
      // stop() from shutdown() lands either before this (and shut_ is seen) or after the
      // restart (and ends the run below); never in between, where restart would undo it.
      std::lock_guard state(state_mu_);
      if (shut_) return Ran::shut_down;
      io_.restart();
    }
    while (!done()) {
      const bool bounded = deadline != Clock::time_point::max();
      if ((bounded ? io_.run_one_until(deadline) : io_.run_one()) == 0) {
        // Stopped, past the deadline, or (not possible while an operation is pending) out of work.
        return shut_ ? Ran::shut_down : Ran::timed_out;
      }
    }
    return Ran::done;
  }

  // Ends an attempt whose step did not complete. A step on a stream ends by itself at the
  // stream's deadline, so this is a shutdown (or the resolver's own deadline): the pending
  // operation is left to the io_context, which never runs again after a shutdown, and the
  // socket is closed, not destroyed, since that operation still refers to the stream.
  Failure abandon(Ran ran) {
    connected_ = false;
    if (plain_ || tls_) {
      beast::error_code ec;
      tcp_layer().socket().close(ec);
    }
    if (ran == Ran::shut_down) return {bot::Error{kShutDownText}};
    return timed_out();
  }

  Failure timed_out() const {
    return {bot::Error{"request timed out after " + std::to_string(options_.timeouts.rest_attempt.count()) +
                       " ms"}};
  }

  beast::tcp_stream& tcp_layer() { return plain_ ? *plain_ : beast::get_lowest_layer(*tls_); }

  template <class F>
  void with_stream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(*plain_);
    }
  }

  // Constant after construction.
  const std::shared_ptr<ssl::context> tls_ctx_;
  RestOptions options_;
  bot::Status config_error_;

  std::mutex state_mu_;
  std::condition_variable wake_;   // with state_mu_: rate-limit sleepers; notified on shutdown
  RateLimiter limiter_;            // guarded by state_mu_
  std::atomic<bool> shut_{false};  // written under state_mu_; read anywhere

  // Guarded by turn_mu_ from here on. io_ is declared before the streams so it outlives them;
  // after a shutdown it never runs again, so handlers it still holds (they may point at a
  // returned caller's stack) are destroyed with it, never called.
  std::mutex turn_mu_;
  asio::io_context io_{1};
  tcp::resolver resolver_{io_};
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
  bool connected_ = false;
  Clock::time_point idle_since_{};
};

bot::Result<http::request<http::string_body>> RestClient::Impl::build(const HttpRequest& request) const {
  const auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) return bot::Error{"unsupported HTTP method " + request.method};
  std::string target = options_.base.path == "/" ? request.path : options_.base.path + request.path;
  if (!options_.base.query.empty())
    target += (target.find('?') == std::string::npos ? "?" : "&") + options_.base.query;
  if (!safe_target(request.path) || !safe_target(target)) return bot::Error{"invalid request path"};
  if (request.authorization && !safe_field(*request.authorization))
    return bot::Error{"invalid Authorization header value"};
  if (!safe_field(options_.user_agent)) return bot::Error{"invalid User-Agent header value"};

  http::request<http::string_body> message;
  message.version(11);
  message.method(verb);
  message.target(target);
  message.set(http::field::host, options_.base.host_header());
  message.set(http::field::user_agent, options_.user_agent);
  if (request.authorization) message.set(http::field::authorization, *request.authorization);
  if (request.body) {
    message.set(http::field::content_type, "application/json");
    message.body() = *request.body;
  }
  message.keep_alive(true);
  message.prepare_payload();
  return message;
}

bot::Result<HttpResponse> RestClient::Impl::request(const HttpRequest& request) {
  if (shut_) return bot::Error{kShutDownText};
  if (config_error_) return *config_error_;
  auto message = build(request);
  if (!message.ok()) return message.error();

  const Route route = route_for(request.method, request.path);
  Clock::time_point not_before{};  // set by a 429's advised wait
  int attempts = 0;                // attempts answered, 429s included
  bool resent = false;             // the one resend after an unanswered reused connection
  for (;;) {
    std::unique_lock turn(turn_mu_);
    {
      std::unique_lock state(state_mu_);
      for (;;) {
        if (shut_) return bot::Error{kShutDownText};
        const auto now = Clock::now();
        const auto ready = std::max(not_before, now + limiter_.wait_for(route));
        if (request.give_up_at && ready > *request.give_up_at) {
          if (ready <= now) return bot::Error{"request not sent: its deadline has passed"};
          return bot::Error{"rate limited on " + route.key + " for " + std::to_string(whole_ms(ready - now)) +
                            " ms, past the request's deadline"};
        }
        if (ready <= now) break;
        // Sleeps without the turn, so requests on other routes go meanwhile.
        turn.unlock();
        wake_.wait_until(state, ready, [&] { return shut_.load(); });
        state.unlock();
        turn.lock();
        state.lock();
      }
    }

    auto outcome = attempt(message.value());
    if (auto* failure = std::get_if<Failure>(&outcome)) {
      if (failure->unanswered_on_reused && !resent && may_send_twice(request.method)) {
        logging::debug("kept-alive connection was closed, retrying on a fresh one", {{"route", route.key}});
        resent = true;
        continue;
      }
      return std::move(failure->error);
    }

    HttpResponse& response = std::get<HttpResponse>(outcome);
    ++attempts;
    const auto info = read_rate_limit(response.status, response.headers, response.body);
    {
      std::lock_guard state(state_mu_);
      limiter_.update(route, info);
    }
    if (response.status != 429) return std::move(response);
    const auto wait = std::chrono::duration_cast<Clock::duration>(info.retry_after);
    const auto now = Clock::now();
    if (attempts >= options_.timeouts.rest_max_attempts ||
        (request.give_up_at && now + wait > *request.give_up_at)) {
      logging::warn("rate limited, giving up", {{"route", route.key}, {"attempts", attempts}});
      return bot::Error{response_error_text(response)};
    }
    logging::warn("rate limited", {{"route", route.key},
                                   {"retry_after_ms", whole_ms(wait)},
                                   {"global", info.global},
                                   {"attempt", attempts}});
    not_before = now + wait;
  }
}

std::variant<HttpResponse, RestClient::Impl::Failure> RestClient::Impl::attempt(
    const http::request<http::string_body>& message) {
  const auto deadline = Clock::now() + options_.timeouts.rest_attempt;
  const bool reused = reusable();
  if (!reused) {
    if (auto failed = open(deadline)) return Failure{std::move(*failed)};
  }
  tcp_layer().expires_at(deadline);

  beast::error_code ec;
  bool done = false;
  const auto complete = [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  };
  with_stream([&](auto& stream) { http::async_write(stream, message, complete); });
  if (const Ran ran = run_until([&] { return done; }); ran != Ran::done) return abandon(ran);
  if (ec) {
    close_connection();
    if (ec == beast::error::timeout) return timed_out();
    // Part of the request may have reached the server: only a method safe to repeat goes again.
    return Failure{bot::Error{"send request: " + ec.message()}, reused};
  }

  parser_.emplace();
  parser_->body_limit(kMaxResponseBody);
  parser_->header_limit(kMaxResponseHeader);
  done = false;
  with_stream([&](auto& stream) { http::async_read(stream, buffer_, *parser_, complete); });
  if (const Ran ran = run_until([&] { return done; }); ran != Ran::done) return abandon(ran);
  if (ec) {
    const bool nothing_back = !parser_->got_some() && buffer_.size() == 0;
    close_connection();
    if (ec == beast::error::timeout) return timed_out();
    return Failure{bot::Error{"read response: " + ec.message()}, reused && nothing_back};
  }

  auto& answer = parser_->get();
  HttpResponse response;
  response.status = answer.result_int();
  response.reason = std::string(answer.reason());
  for (const auto& field : answer) {
    auto [it, inserted] =
        response.headers.emplace(bot::lower(field.name_string()), std::string(field.value()));
    if (!inserted) it->second += ", " + std::string(field.value());
  }
  response.body = std::move(answer.body());
  const bool keep = answer.keep_alive();
  parser_.reset();
  if (keep) {
    tcp_layer().expires_never();
    idle_since_ = Clock::now();
  } else {
    close_connection();
  }
  return response;
}

// Whether the open connection can carry the next request; closes it when not.
bool RestClient::Impl::reusable() {
  if (!connected_) return false;
  if (Clock::now() - idle_since_ > options_.timeouts.rest_idle_max || buffer_.size() != 0 || peer_closed()) {
    close_connection();
    return false;
  }
  return true;
}

// One non-blocking peek. An idle HTTP/1.1 connection has nothing to read: end of stream means
// the server closed it, and any byte at all (a TLS close_notify alert, stray data) means it is
// in no state to carry a request. Caught here, a request is never written into a dead socket.
bool RestClient::Impl::peer_closed() {
  if (tls_) {
    SSL* ssl = tls_->native_handle();
    if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return true;
  }
  char byte = 0;
  const auto n = ::recv(tcp_layer().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  return true;
}

bot::Status RestClient::Impl::open(Clock::time_point deadline) {
  close_connection();
  buffer_.clear();
  if (options_.base.tls()) {
    tls_.emplace(io_, *tls_ctx_);
  } else {
    plain_.emplace(io_);
  }

  // The stream's deadline does not cover the resolver, so this step is bounded by the run. The
  // result lives in a shared slot: a lookup given up on still completes later, into its own.
  using Resolved = std::pair<beast::error_code, tcp::resolver::results_type>;
  auto resolved = std::make_shared<std::optional<Resolved>>();
  resolver_.async_resolve(options_.base.host, options_.base.port,
                          [resolved](beast::error_code ec, tcp::resolver::results_type results) {
                            *resolved = Resolved{ec, std::move(results)};
                          });
  Ran ran = run_until([&] { return resolved->has_value(); }, deadline);
  if (ran != Ran::done) {
    resolver_.cancel();
    return abandon(ran).error;
  }
  if (const auto& [ec, results] = **resolved; ec)
    return bot::Error{"resolve " + options_.base.host + ": " + ec.message()};

  beast::error_code ec;
  bool done = false;
  tcp_layer().expires_at(deadline);
  tcp_layer().async_connect((*resolved)->second, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  if (ran = run_until([&] { return done; }); ran != Ran::done) return abandon(ran).error;
  if (ec) {
    close_connection();
    if (ec == beast::error::timeout) return timed_out().error;
    return bot::Error{"connect to " + options_.base.host_port() + ": " + ec.message()};
  }

  if (tls_) {
    if (auto failed = prepare_tls_session(tls_->native_handle(), options_.base.host)) {
      close_connection();
      return failed;
    }
    done = false;
    tls_->async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (ran = run_until([&] { return done; }); ran != Ran::done) return abandon(ran).error;
    if (ec) {
      std::string text;
      if (ec == beast::error::timeout) {
        text = timed_out().error.text;
      } else {
        text = "TLS handshake with " + options_.base.host_port() + ": ";
        const long verify = SSL_get_verify_result(tls_->native_handle());
        if (verify != X509_V_OK) {
          text += "certificate verify failed: ";
          text += X509_verify_cert_error_string(verify);
        } else {
          text += ec.message();
        }
      }
      close_connection();
      return bot::Error{std::move(text)};
    }
  }
  connected_ = true;
  return std::nullopt;
}

// Only between attempts, with no operation pending on the streams.
void RestClient::Impl::close_connection() {
  connected_ = false;
  if (plain_ || tls_) {
    beast::error_code ec;
    auto& socket = tcp_layer().socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  }
  plain_.reset();
  tls_.reset();
  buffer_.clear();
}

RestClient::RestClient(std::shared_ptr<ssl::context> tls, RestOptions options)
    : impl_(std::make_unique<Impl>(std::move(tls), std::move(options))) {}

RestClient::~RestClient() = default;

bot::Result<HttpResponse> RestClient::request(const HttpRequest& request) { return impl_->request(request); }

void RestClient::shutdown() { impl_->shutdown(); }

}  // namespace discord
