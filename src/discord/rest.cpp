#include "discord/rest.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "discord/ratelimit.h"
#include "discord/tls.h"
#include "log.h"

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
// shutdown() from another thread waits this long for the io thread; a stopped io_context must
// not hang its caller.
constexpr std::chrono::milliseconds kShutdownWait = 5s;

constexpr const char* kShutDownText = "REST client shut down";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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

class RestClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  using Clock = std::chrono::steady_clock;

  Impl(asio::io_context& io, std::shared_ptr<ssl::context> tls, RestOptions options)
      : io_(io),
        strand_(asio::make_strand(io)),
        tls_ctx_(std::move(tls)),
        options_(std::move(options)),
        resolver_(strand_),
        deadline_(strand_),
        wake_(strand_) {
    config_error_ = check_secure_transport(options_.base);
    if (!config_error_ && options_.base.tls() && !tls_ctx_)
      config_error_ = bot::Error{"https needs a TLS context"};
    if (options_.timeouts.rest_max_attempts < 1) options_.timeouts.rest_max_attempts = 1;
  }

  asio::io_context& io_;
  Strand strand_;
  std::atomic<bool> shutdown_requested_{false};
  // Held by the thread running io_ in request_here; set once that mode is used.
  std::mutex drive_mu_;
  std::atomic<bool> caller_driven_{false};

  // ---- on the strand from here on ----

  void enqueue(HttpRequest request, Done done) {
    if (shut_) {
      done(bot::Error{kShutDownText});
      return;
    }
    auto pending = std::make_shared<Pending>();
    pending->route = route_for(request.method, request.path);
    pending->request = std::move(request);
    pending->done = std::move(done);
    queue_.push_back(std::move(pending));
    pump();
  }

  void shutdown_now() {
    shutdown_requested_ = true;
    if (shut_) return;
    shut_ = true;
    ++gen_;
    wake_.cancel();
    deadline_.cancel();
    resolver_.cancel();
    close_connection();
    auto current = std::move(current_);
    auto queue = std::move(queue_);
    queue_.clear();
    if (current) current->done(bot::Error{kShutDownText});
    for (auto& pending : queue) pending->done(bot::Error{kShutDownText});
  }

 private:
  struct Pending {
    HttpRequest request;
    Done done;
    Route route;
    int attempts = 0;               // attempts that reached the server, 429s included
    bool fresh_retry_used = false;  // the one retry after a stale kept-alive connection
    Clock::time_point not_before{};
  };

  // Starts the first queued request that no rate limit holds back, or sleeps until one is free.
  void pump() {
    if (shut_ || current_) return;
    const auto now = Clock::now();
    std::optional<Clock::time_point> earliest;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      const auto ready = std::max((*it)->not_before, now + limiter_.wait_for((*it)->route));
      if (ready <= now) {
        auto pending = std::move(*it);
        queue_.erase(it);
        start(std::move(pending));
        return;
      }
      if (!earliest || ready < *earliest) earliest = ready;
    }
    if (!earliest) return;
    wake_.expires_at(*earliest);
    wake_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->pump();
    });
  }

  void start(std::shared_ptr<Pending> pending) {
    wake_.cancel();
    current_ = std::move(pending);
    if (config_error_) return finish(*config_error_);
    const HttpRequest& request = current_->request;
    const auto verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) return finish(bot::Error{"unsupported HTTP method " + request.method});
    std::string target = options_.base.path == "/" ? request.path : options_.base.path + request.path;
    if (!options_.base.query.empty())
      target += (target.find('?') == std::string::npos ? "?" : "&") + options_.base.query;
    if (!safe_target(request.path) || !safe_target(target)) return finish(bot::Error{"invalid request path"});
    if (request.authorization && !safe_field(*request.authorization))
      return finish(bot::Error{"invalid Authorization header value"});
    if (!safe_field(options_.user_agent)) return finish(bot::Error{"invalid User-Agent header value"});

    message_ = {};
    message_.version(11);
    message_.method(verb);
    message_.target(target);
    message_.set(http::field::host, options_.base.host_header());
    message_.set(http::field::user_agent, options_.user_agent);
    if (request.authorization) message_.set(http::field::authorization, *request.authorization);
    if (request.body) {
      message_.set(http::field::content_type, "application/json");
      message_.body() = *request.body;
    }
    message_.keep_alive(true);
    message_.prepare_payload();

    ++current_->attempts;
    ++gen_;
    timed_out_ = false;
    reused_ = connected_ && requests_on_connection_ > 0;
    deadline_.expires_after(options_.timeouts.rest_attempt);
    deadline_.async_wait([self = shared_from_this(), gen = gen_](beast::error_code ec) {
      if (!ec) self->on_deadline(gen);
    });
    if (connected_) return write();
    open_connection();
  }

  void on_deadline(std::uint64_t gen) {
    if (gen != gen_ || !current_) return;
    // The pending operation completes with an error and ends the attempt as a timeout.
    timed_out_ = true;
    resolver_.cancel();
    close_connection();
  }

  std::string peer() const {
    const Url& base = options_.base;
    return (base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host) + ":" + base.port;
  }

  void open_connection() {
    close_connection();
    // No operation is pending on the old streams here: each attempt ends in its last handler.
    plain_.reset();
    tls_stream_.reset();
    buffer_.clear();
    requests_on_connection_ = 0;
    if (options_.base.tls()) {
      tls_stream_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(strand_, *tls_ctx_);
    } else {
      plain_ = std::make_unique<beast::tcp_stream>(strand_);
    }
    resolver_.async_resolve(
        options_.base.host, options_.base.port,
        [self = shared_from_this(), gen = gen_](beast::error_code ec, const tcp::resolver::results_type& r) {
          self->on_resolve(gen, ec, r);
        });
  }

  bool stale(std::uint64_t gen) const { return gen != gen_ || !current_; }

  void on_resolve(std::uint64_t gen, beast::error_code ec, const tcp::resolver::results_type& results) {
    if (stale(gen)) return;
    if (timed_out_) return fail_timeout();
    if (ec) return fail_transport("resolve " + options_.base.host + ": " + ec.message());
    tcp_layer().async_connect(results,
                              [self = shared_from_this(), gen](beast::error_code e, const tcp::endpoint&) {
                                self->on_connect(gen, e);
                              });
  }

  void on_connect(std::uint64_t gen, beast::error_code ec) {
    if (stale(gen)) return;
    if (timed_out_) return fail_timeout();
    if (ec) return fail_transport("connect to " + peer() + ": " + ec.message());
    if (!tls_stream_) {
      connected_ = true;
      return write();
    }
    if (auto failed = prepare_tls_session(tls_stream_->native_handle(), options_.base.host))
      return fail_transport(failed->text);
    tls_stream_->async_handshake(
        ssl::stream_base::client,
        [self = shared_from_this(), gen](beast::error_code e) { self->on_handshake(gen, e); });
  }

  void on_handshake(std::uint64_t gen, beast::error_code ec) {
    if (stale(gen)) return;
    if (timed_out_) return fail_timeout();
    if (ec) {
      std::string text = "TLS handshake with " + peer() + ": ";
      const long verify = SSL_get_verify_result(tls_stream_->native_handle());
      if (verify != X509_V_OK) {
        text += "certificate verify failed: ";
        text += X509_verify_cert_error_string(verify);
      } else {
        text += ec.message();
      }
      return fail_transport(text);
    }
    connected_ = true;
    write();
  }

  void write() {
    ++requests_on_connection_;
    with_stream([&](auto& stream) {
      http::async_write(stream, message_,
                        [self = shared_from_this(), gen = gen_](beast::error_code ec, std::size_t) {
                          self->on_write(gen, ec);
                        });
    });
  }

  void on_write(std::uint64_t gen, beast::error_code ec) {
    if (stale(gen)) return;
    if (timed_out_) return fail_timeout();
    if (ec) return fail_exchange("send request: " + ec.message());
    parser_.emplace();
    parser_->body_limit(kMaxResponseBody);
    parser_->header_limit(kMaxResponseHeader);
    with_stream([&](auto& stream) {
      http::async_read(
          stream, buffer_, *parser_,
          [self = shared_from_this(), gen](beast::error_code e, std::size_t) { self->on_read(gen, e); });
    });
  }

  void on_read(std::uint64_t gen, beast::error_code ec) {
    if (stale(gen)) return;
    if (ec) {
      if (timed_out_) return fail_timeout();
      return fail_exchange("read response: " + ec.message());
    }
    deadline_.cancel();
    auto& message = parser_->get();
    HttpResponse response;
    response.status = message.result_int();
    response.reason = std::string(message.reason());
    for (const auto& field : message) {
      auto [it, inserted] = response.headers.emplace(lower(field.name_string()), std::string(field.value()));
      if (!inserted) it->second += ", " + std::string(field.value());
    }
    response.body = std::move(message.body());
    if (!message.keep_alive() || timed_out_) close_connection();
    parser_.reset();

    auto& pending = *current_;
    const auto info = read_rate_limit(response.status, response.headers, response.body);
    limiter_.update(pending.route, info);
    if (response.status != 429) return finish(std::move(response));
    if (pending.attempts >= options_.timeouts.rest_max_attempts) {
      logging::warn("rate limited, giving up",
                    {{"route", pending.route.key}, {"attempts", pending.attempts}});
      return finish(bot::Error{response_error_text(response)});
    }
    const auto wait = std::chrono::duration_cast<Clock::duration>(info.retry_after);
    logging::warn("rate limited",
                  {{"route", pending.route.key},
                   {"retry_after_ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()},
                   {"global", info.global},
                   {"attempt", pending.attempts}});
    pending.not_before = Clock::now() + wait;
    requeue_front();
  }

  void fail_timeout() {
    close_connection();
    finish(bot::Error{"request timed out after " + std::to_string(options_.timeouts.rest_attempt.count()) +
                      " ms"});
  }

  // Before a connection was up: nothing reached the server, so there is nothing to retry.
  void fail_transport(std::string text) {
    close_connection();
    finish(bot::Error{std::move(text)});
  }

  // Failed while sending or reading. On a kept-alive connection the server may have closed it
  // while idle; when not a byte of the answer came, the request is sent once more on a fresh one.
  void fail_exchange(std::string text) {
    const bool nothing_back = (!parser_ || !parser_->got_some()) && buffer_.size() == 0;
    close_connection();
    auto& pending = *current_;
    if (reused_ && nothing_back && !pending.fresh_retry_used) {
      logging::debug("kept-alive connection was closed, retrying on a fresh one",
                     {{"route", pending.route.key}});
      pending.fresh_retry_used = true;
      --pending.attempts;
      return requeue_front();
    }
    finish(bot::Error{std::move(text)});
  }

  void requeue_front() {
    deadline_.cancel();
    ++gen_;
    queue_.push_front(std::move(current_));
    current_.reset();
    pump();
  }

  void finish(bot::Result<HttpResponse> result) {
    deadline_.cancel();
    ++gen_;
    auto pending = std::move(current_);
    current_.reset();
    pending->done(std::move(result));
    // Posted, not called: a run of requests that fail at once must not recurse.
    asio::post(strand_, [self = shared_from_this()] { self->pump(); });
  }

  void close_connection() {
    connected_ = false;
    beast::tcp_stream* layer = plain_        ? plain_.get()
                               : tls_stream_ ? &beast::get_lowest_layer(*tls_stream_)
                                             : nullptr;
    if (!layer) return;
    beast::error_code ec;
    if (layer->socket().is_open()) {
      layer->socket().shutdown(tcp::socket::shutdown_both, ec);
      layer->socket().close(ec);
    }
  }

  beast::tcp_stream& tcp_layer() { return plain_ ? *plain_ : beast::get_lowest_layer(*tls_stream_); }

  template <class F>
  void with_stream(F&& f) {
    if (tls_stream_) {
      f(*tls_stream_);
    } else {
      f(*plain_);
    }
  }

  std::shared_ptr<ssl::context> tls_ctx_;
  RestOptions options_;
  bot::Status config_error_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  asio::steady_timer wake_;
  RateLimiter limiter_;

  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> message_;
  std::optional<http::response_parser<http::string_body>> parser_;
  bool connected_ = false;
  int requests_on_connection_ = 0;

  std::deque<std::shared_ptr<Pending>> queue_;
  std::shared_ptr<Pending> current_;
  std::uint64_t gen_ = 0;  // identifies the current attempt; late completions of older ones are ignored
  bool timed_out_ = false;
  bool reused_ = false;
  bool shut_ = false;
};

RestClient::RestClient(asio::io_context& io, std::shared_ptr<ssl::context> tls, RestOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(tls), std::move(options))) {}

RestClient::~RestClient() {
  if (impl_->shutdown_requested_) return;
  // Not waited for: the io thread may already be gone. The handler keeps Impl alive.
  asio::post(impl_->strand_, [impl = impl_] { impl->shutdown_now(); });
}

void RestClient::async_request(HttpRequest request, Done done) {
  if (!done) done = [](const bot::Result<HttpResponse>&) {};
  asio::post(impl_->strand_, [impl = impl_, request = std::move(request), done = std::move(done)]() mutable {
    impl->enqueue(std::move(request), std::move(done));
  });
}

bot::Result<HttpResponse> RestClient::request(HttpRequest request) {
  if (impl_->io_.get_executor().running_in_this_thread())
    return bot::Error{"RestClient::request must not be called on the io thread"};
  auto promise = std::make_shared<std::promise<bot::Result<HttpResponse>>>();
  auto future = promise->get_future();
  async_request(std::move(request),
                [promise](bot::Result<HttpResponse> result) { promise->set_value(std::move(result)); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The io_context was destroyed with the request still queued.
    return bot::Error{kShutDownText};
  }
}

bot::Result<HttpResponse> RestClient::request_here(HttpRequest request) {
  auto& impl = *impl_;
  impl.caller_driven_ = true;
  std::lock_guard turn(impl.drive_mu_);
  // Shared, not on the stack: a completion that outlives this call must find it still there.
  auto result = std::make_shared<std::optional<bot::Result<HttpResponse>>>();
  // Started here rather than posted: the request is on the wire before the io_context first
  // runs. Safe, since the strand's handlers run only under the turn this thread holds.
  impl.enqueue(std::move(request), [result](bot::Result<HttpResponse> r) { *result = std::move(r); });
  impl.io_.restart();
  // run_one returns 0 only once nothing is left to do, which a pending request never allows.
  while (!*result && impl.io_.run_one() != 0) {
  }
  if (!*result) return bot::Error{kShutDownText};
  return std::move(**result);
}

void RestClient::shutdown() {
  auto impl = impl_;
  if (impl->strand_.running_in_this_thread()) return impl->shutdown_now();
  if (impl->caller_driven_) {
    impl->shutdown_requested_ = true;
    asio::post(impl->strand_, [impl] { impl->shutdown_now(); });
    // A caller in request_here runs the shutdown itself and returns; then the rest runs here.
    std::lock_guard turn(impl->drive_mu_);
    impl->io_.restart();
    impl->io_.poll();
    return;
  }
  impl->shutdown_requested_ = true;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(impl->strand_, [impl, done] {
    impl->shutdown_now();
    done->set_value();
  });
  if (impl->io_.get_executor().running_in_this_thread()) return;
  future.wait_for(kShutdownWait);
}

}  // namespace discord
