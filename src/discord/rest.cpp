#include "discord/rest.h"

#include <malloc.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <future>
#include <list>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "discord/ratelimit.h"
#include "discord/threads.h"
#include "discord/tls.h"
#include "log.h"
#include "metrics.h"
#include "text.h"

namespace discord {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Discord's answers are small JSON documents; 8 MiB is far above the largest (long lists of
// guild members or messages) and still bounds what a broken peer can make us buffer.
constexpr std::uint64_t kMaxResponseBody = 8u << 20;
// Beast's default header limit (8 KiB) is tight beside Cloudflare's headers; 64 KiB is generous.
constexpr std::uint32_t kMaxResponseHeader = 64u << 10;
// A body quoted in an error text is cut here, so an HTML error page cannot flood the log.
constexpr std::size_t kMaxBodyInError = 4096;

constexpr const char* kShutDownText = "REST client shut down";

// Idle connections kept for rest_idle_max: enough for the bot's steady traffic (answers one at a
// time, at most a few at once). The others a storm opened are closed after kSpareIdle, long
// enough to carry the storm's next batch (a round trip away) and short enough that an idle TLS
// connection's 85 KiB are not held for long.
constexpr std::size_t kKeptIdle = 4;
constexpr std::chrono::seconds kSpareIdle{2};
// Attempts in all for a request whose connections keep failing before it is written (refused at
// connect, reset in the TLS handshake): nothing of it reached the server, so it may go again
// while its give_up_at is ahead; three rides out a blip without dialling in a loop.
constexpr int kUnwrittenAttempts = 3;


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

long long whole_ms(Clock::duration d) { return std::chrono::ceil<std::chrono::milliseconds>(d).count(); }

// The metrics' coarse route shape, from a path (top-level resource first).
metrics::Route metric_route(std::string_view path) {
  path = path.substr(0, path.find('?'));
  if (path == "/gateway" || path == "/gateway/bot") return metrics::Route::gateway;
  if (path.rfind("/interactions/", 0) == 0 && path.ends_with("/callback")) return metrics::Route::callback;
  if (path.rfind("/applications/", 0) == 0 && path.ends_with("/commands")) return metrics::Route::commands;
  return metrics::Route::other;
}

// X-RateLimit-Scope names whose limit a 429 hit; without it, X-RateLimit-Global says.
metrics::RateScope rate_scope(const std::map<std::string, std::string>& headers, bool global) {
  const auto it = headers.find("x-ratelimit-scope");
  if (it != headers.end()) {
    if (it->second == "global") return metrics::RateScope::global;
    if (it->second == "shared") return metrics::RateScope::shared;
    return metrics::RateScope::user;
  }
  return global ? metrics::RateScope::global : metrics::RateScope::user;
}

// A completion or posted task that throws must not end the REST io thread, and with it every
// request in flight and every later click.
template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logging::error(what, {{"err", e.what()}});
  } catch (...) {
    logging::error(what);
  }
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

// Everything below runs on the io thread, except where a comment says otherwise: a request is a
// Call; it waits out rate limits on a timer of its own (waiting_), then takes an idle connection,
// a new one while the pool is below its bound, or its turn in the FIFO (queue_). A Connection
// carries one attempt at a time and reports its outcome to attempt_done(), which decides what the
// Call does next. The pool, the queues and the limiter need no lock: only the io thread uses them.
class RestClient::Impl {
 public:
  Impl(std::shared_ptr<ssl::context> tls, RestOptions options);
  ~Impl();

  // Any thread.
  void async_request(HttpRequest request, RestReport done);
  bot::Result<HttpResponse> request(const HttpRequest& request);
  void shutdown();
  void post(std::function<void()> task) {
    asio::post(io_, [task = std::move(task)] { guarded("REST task failed", task); });
  }
  // Io thread only.
  std::size_t free_slots() const {
    const std::size_t taken = queue_.size() + reserved_;
    const std::size_t room = capacity();
    return taken >= room ? 0 : room - taken;
  }

  RestStats stats() const {
    return RestStats{opened_.load(), resumed_.load(), read_.load(), open_now_.load()};
  }

 private:
  class Connection;

  // One request from async_request to its completion.
  struct Call {
    explicit Call(asio::io_context& io) : timer(io) {}
    enum class Stage { starting, waiting, queued, in_flight, finished };

    std::string method;
    std::optional<Clock::time_point> give_up_at;
    std::optional<Clock::time_point> answer_by;
    http::request<http::string_body> message;
    Route route;
    metrics::Route metric = metrics::Route::other;
    RestReport done;

    Stage stage = Stage::starting;
    Clock::time_point not_before{};  // set by a 429's advised wait
    int answered = 0;                // attempts answered, 429s included
    bool resent = false;             // the one resend after an unanswered reused connection
    bool committed = false;  // started while a slot was free: goes out whatever its give_up_at
    bool written = false;    // handed to a connection's write at least once
    int unwritten_failures = 0;  // attempts whose connection failed before the write
    std::optional<RateLimiter::Ticket> ticket;  // while in flight
    // Waiting: until it may go. Queued: its give_up_at. A firing from an earlier arming is told
    // apart by the generation, since a cancelled timer whose handler is already due still runs.
    asio::steady_timer timer;
    std::uint64_t timer_generation = 0;
    std::list<std::shared_ptr<Call>>::iterator place;  // in waiting_ or queue_, by stage
  };

  // How an attempt that got no usable answer ended.
  struct Failure {
    bot::Error error;
    // On a reused connection, before a byte of the answer came: the server may never have read
    // the request (it closed the connection just as we wrote), or may have acted on it.
    bool unanswered_on_reused = false;
  };
  using Outcome = std::variant<HttpResponse, Failure>;

  void start(std::shared_ptr<Call> call, bot::Status refused);
  void advance(const std::shared_ptr<Call>& call, bool from_queue);
  bool try_start(const std::shared_ptr<Call>& call);
  std::shared_ptr<Connection> take_connection(bool fresh);
  // Requests that could take a connection now: idle ones and the room below the bound.
  std::size_t capacity() const;
  // Whether an uncommitted request may take a connection now: not one a committed start holds.
  bool has_capacity() const { return capacity() > reserved_; }
  void set_open(std::size_t n);
  void park(const std::shared_ptr<Call>& call, Clock::time_point until);
  void enqueue(const std::shared_ptr<Call>& call);
  void arm(const std::shared_ptr<Call>& call, Clock::time_point at);
  void on_timer(const std::shared_ptr<Call>& call);
  void recheck_waiting();
  void pump();
  // By value: `call` may be the very element of waiting_ or queue_ that finish erases.
  void finish(std::shared_ptr<Call> call, bot::Result<HttpResponse> result);
  void attempt_done(const std::shared_ptr<Connection>& connection, std::shared_ptr<Call> call, Outcome outcome);
  void on_too_many(const std::shared_ptr<Call>& call, const HttpResponse& response, const RateLimitInfo& info);
  void forget(const std::shared_ptr<Connection>& connection);
  void arm_idle_timer();
  void drop_expired_idle();
  std::vector<std::pair<std::shared_ptr<Connection>, std::chrono::steady_clock::time_point>> idle_expiries() const;
  void fail_everything();
  using Resolved = std::function<void(beast::error_code, const tcp::resolver::results_type&)>;
  void lookup(Resolved done);

  bot::Result<http::request<http::string_body>> build(const HttpRequest& request) const;

  // Constant after construction; read from any thread.
  const std::shared_ptr<ssl::context> tls_ctx_;
  RestOptions options_;
  bot::Status config_error_;

  // Any thread.
  std::atomic<bool> shut_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> resumed_{0};
  std::atomic<std::uint64_t> read_{0};
  std::atomic<std::size_t> open_now_{0};
  std::size_t in_flight_ = 0;  // io thread only: attempts on a connection (the metrics' gauge)

  // Io thread only. The session cache outlives io_, whose handlers may still hold SSL objects
  // pointing at it; io_ outlives everything that holds its timers and sockets.
  TlsSessionCache sessions_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  RateLimiter limiter_;
  tcp::resolver resolver_{io_};
  std::vector<Resolved> lookup_waiters_;  // one lookup at a time serves every new connection
  std::vector<std::shared_ptr<Connection>> connections_;  // open ones, busy or idle
  std::list<std::shared_ptr<Call>> waiting_;              // sleeping out a rate limit
  std::list<std::shared_ptr<Call>> queue_;                // ready, waiting for a connection
  asio::steady_timer idle_timer_{io_};
  bool idle_timer_armed_ = false;
  bool grown_ = false;  // more than kKeptIdle connections were open since the last trim
  // Committed requests started on the io thread whose posted start has not run yet: each holds
  // one connection's room until then.
  std::size_t reserved_ = 0;

  std::thread thread_;  // last: starts once everything above exists
};

// One kept-alive connection to the base host, as Beast's async client examples shape a session:
// named steps chained by completion handlers, every error through fail(). It carries one attempt
// at a time; each step of an attempt ends by the stream's deadline.
class RestClient::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(Impl& owner) : owner_(owner), resolve_timer_(owner.io_) {
    if (owner_.options_.base.tls()) {
      tls_.emplace(owner_.io_, *owner_.tls_ctx_);
    } else {
      plain_.emplace(owner_.io_);
    }
  }

  // Carries `call` until `deadline`, dialling first when not yet connected. `budget` is what the
  // attempt was given, for the timeout's text.
  void start(std::shared_ptr<Call> call, Clock::time_point deadline, std::chrono::milliseconds budget) {
    call_ = std::move(call);
    deadline_ = deadline;
    budget_ = budget;
    reused_ = phase_ == Phase::ready;
    if (reused_) {
      send();
    } else {
      resolve();
    }
  }

  bool idle() const { return phase_ == Phase::ready && !call_; }
  bool closed() const { return phase_ == Phase::closed; }
  Clock::time_point idle_since() const { return idle_since_; }
  const std::shared_ptr<Call>& call() const { return call_; }

  // Whether this idle connection can carry the next request. One non-blocking peek: an idle
  // HTTP/1.1 connection has nothing to read, so end of stream means the server closed it, and
  // any byte at all (a TLS close_notify alert, stray data) means it is in no state to carry a
  // request. Caught here, a request is never written into a dead socket.
  bool reusable(Clock::time_point now) {
    if (now - idle_since_ >= owner_.options_.timeouts.rest_idle_max || buffer_.size() != 0) return false;
    if (tls_) {
      SSL* ssl = tls_->native_handle();
      if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return false;
    }
    char byte = 0;
    const auto n = ::recv(tcp_layer().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  // Closes the socket; a pending step then completes with an error and reports it. The streams
  // stay until the object goes, since a pending step still refers to them.
  void close() {
    phase_ = Phase::closed;
    resolve_timer_.cancel();
    beast::error_code ec;
    auto& socket = tcp_layer().socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  }

 private:
  enum class Phase { fresh, resolving, connecting, handshaking, ready, writing, reading, closed };

  beast::tcp_stream& tcp_layer() { return plain_ ? *plain_ : beast::get_lowest_layer(*tls_); }

  template <class F>
  void with_stream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(*plain_);
    }
  }

  // The stream's deadline does not cover the resolver, so this step has a timer of its own.
  void resolve() {
    phase_ = Phase::resolving;
    resolve_timer_.expires_at(deadline_);
    resolve_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->phase_ == Phase::resolving) self->fail({self->timed_out()});
    });
    owner_.lookup([self = shared_from_this()](beast::error_code ec, const tcp::resolver::results_type& results) {
      self->on_resolve(ec, results);
    });
  }

  void on_resolve(beast::error_code ec, const tcp::resolver::results_type& results) {
    if (phase_ != Phase::resolving) return;  // given up at the deadline, or closed
    resolve_timer_.cancel();
    if (ec) return fail({bot::Error{"resolve " + owner_.options_.base.host + ": " + ec.message()}});
    phase_ = Phase::connecting;
    tcp_layer().expires_at(deadline_);
    tcp_layer().async_connect(results, beast::bind_front_handler(&Connection::on_connect, shared_from_this()));
  }

  void on_connect(beast::error_code ec, const tcp::endpoint&) {
    if (ec) {
      if (ec == beast::error::timeout) return fail({timed_out()});
      return fail({bot::Error{"connect to " + owner_.options_.base.host_port() + ": " + ec.message()}});
    }
    ++owner_.opened_;
    if (!tls_) return on_ready();
    SSL* ssl = tls_->native_handle();
    if (auto failed = prepare_tls_session(ssl, owner_.options_.base.host)) return fail({std::move(*failed)});
    // Asio's engine already sets SSL_MODE_RELEASE_BUFFERS; an idle TLS connection still holds
    // Asio's four 17 KiB record buffers (about 85 KiB in all, measured), so idle ones are dropped.
    owner_.sessions_.attach(ssl, owner_.options_.base.host);
    phase_ = Phase::handshaking;
    tcp_layer().expires_at(deadline_);
    tls_->async_handshake(ssl::stream_base::client,
                          beast::bind_front_handler(&Connection::on_handshake, shared_from_this()));
  }

  void on_handshake(beast::error_code ec) {
    if (ec) {
      if (ec == beast::error::timeout) return fail({timed_out()});
      std::string text = "TLS handshake with " + owner_.options_.base.host_port() + ": ";
      const long verify = SSL_get_verify_result(tls_->native_handle());
      if (verify != X509_V_OK) {
        text += "certificate verify failed: ";
        text += X509_verify_cert_error_string(verify);
      } else {
        text += ec.message();
      }
      return fail({bot::Error{std::move(text)}});
    }
    if (SSL_session_reused(tls_->native_handle()) == 1) ++owner_.resumed_;
    on_ready();
  }

  void on_ready() {
    phase_ = Phase::ready;
    send();
  }

  void send() {
    phase_ = Phase::writing;
    call_->written = true;
    tcp_layer().expires_at(deadline_);
    with_stream([&](auto& stream) {
      http::async_write(stream, call_->message, beast::bind_front_handler(&Connection::on_write, shared_from_this()));
    });
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec) {
      if (ec == beast::error::timeout) return fail({timed_out()});
      // Part of the request may have reached the server: only a method safe to repeat goes again.
      return fail({bot::Error{"send request: " + ec.message()}, reused_});
    }
    phase_ = Phase::reading;
    parser_.emplace();
    parser_->body_limit(kMaxResponseBody);
    parser_->header_limit(kMaxResponseHeader);
    with_stream([&](auto& stream) {
      http::async_read(stream, buffer_, *parser_, beast::bind_front_handler(&Connection::on_read, shared_from_this()));
    });
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      const bool nothing_back = !parser_->got_some() && buffer_.size() == 0;
      if (ec == beast::error::timeout) return fail({timed_out()});
      return fail({bot::Error{"read response: " + ec.message()}, reused_ && nothing_back});
    }
    auto& answer = parser_->get();
    HttpResponse response;
    response.status = answer.result_int();
    response.reason = std::string(answer.reason());
    for (const auto& field : answer) {
      auto [it, inserted] = response.headers.emplace(bot::lower(field.name_string()), std::string(field.value()));
      if (!inserted) it->second += ", " + std::string(field.value());
    }
    response.body = std::move(answer.body());
    const bool keep = answer.keep_alive() && buffer_.size() == 0;
    parser_.reset();
    if (keep) {
      tcp_layer().expires_never();
      // An idle connection keeps no read buffer; the next answer allocates its own.
      buffer_.shrink_to_fit();
      idle_since_ = Clock::now();
      phase_ = Phase::ready;
    } else {
      close();
    }
    report(std::move(response));
  }

  void fail(Failure failure) {
    close();
    report(std::move(failure));
  }

  void report(Outcome outcome) {
    if (!call_) return;
    owner_.attempt_done(shared_from_this(), std::exchange(call_, nullptr), std::move(outcome));
  }

  Failure timed_out() const {
    return {bot::Error{"request timed out after " + std::to_string(budget_.count()) + " ms"}};
  }

  Impl& owner_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
  asio::steady_timer resolve_timer_;
  Phase phase_ = Phase::fresh;
  std::shared_ptr<Call> call_;  // the attempt in progress
  Clock::time_point deadline_{};
  std::chrono::milliseconds budget_{};
  bool reused_ = false;
  Clock::time_point idle_since_{};
};

RestClient::Impl::Impl(std::shared_ptr<ssl::context> tls, RestOptions options)
    : tls_ctx_(std::move(tls)), options_(std::move(options)) {
  config_error_ = check_secure_transport(options_.base);
  if (!config_error_ && options_.base.tls() && !tls_ctx_) config_error_ = bot::Error{"https needs a TLS context"};
  if (options_.timeouts.rest_max_attempts < 1) options_.timeouts.rest_max_attempts = 1;
  if (options_.timeouts.rest_max_connections < 1) options_.timeouts.rest_max_connections = 1;
  thread_ = std::thread([this] {
    leave_termination_signals_to_main();
    io_.run();
  });
}

// Every call has had its completion by the time the stop runs (fail_everything came first), so
// the steps still pending are dropped with io_, never run.
RestClient::Impl::~Impl() {
  shutdown();
  asio::post(io_, [this] { io_.stop(); });
  thread_.join();
  // The process-wide gauges count this pool no more: the steps dropped with io_ never report.
  metrics::add(metrics::counters().rest_in_flight, -static_cast<std::int64_t>(in_flight_));
  set_open(0);
}

void RestClient::Impl::shutdown() {
  shut_ = true;
  asio::post(io_, [this] { fail_everything(); });
}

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

// The message is built on the caller's thread; everything else happens on the io thread. Started
// on the io thread while a slot is free, the request holds that slot until its start runs.
void RestClient::Impl::async_request(HttpRequest request, RestReport done) {
  auto message = build(request);
  const bool committed = io_.get_executor().running_in_this_thread() && !shut_ && free_slots() > 0;
  if (committed) ++reserved_;
  asio::post(io_, [this, committed, request = std::move(request), done = std::move(done),
                   message = std::move(message)]() mutable {
    if (committed) --reserved_;
    auto call = std::make_shared<Call>(io_);
    call->method = std::move(request.method);
    call->give_up_at = request.give_up_at;
    call->answer_by = request.answer_by;
    call->route = route_for(call->method, request.path);
    call->metric = metric_route(request.path);
    call->committed = committed;
    call->done = std::move(done);
    bot::Status refused;
    if (message.ok()) {
      call->message = std::move(message).value();
    } else {
      refused = message.error();
    }
    start(std::move(call), std::move(refused));
  });
}

bot::Result<HttpResponse> RestClient::Impl::request(const HttpRequest& request) {
  if (io_.get_executor().running_in_this_thread())
    return bot::Error{"REST request() on the REST io thread: it would wait on itself"};
  // Shared with the completion, which may still be returning from set_value as this thread wakes.
  auto outcome = std::make_shared<std::promise<bot::Result<HttpResponse>>>();
  auto ready = outcome->get_future();
  async_request(request, [outcome](RestOutcome result) { outcome->set_value(std::move(result.result)); });
  return ready.get();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the copy keeps the call alive while it leaves the pool's lists
void RestClient::Impl::start(std::shared_ptr<Call> call, bot::Status refused) {
  if (shut_) return finish(call, bot::Error{kShutDownText});
  if (config_error_) return finish(call, *config_error_);
  if (refused) return finish(call, std::move(*refused));
  advance(call, false);
}

// Sends `call` now if its rate limits and a connection allow, or parks it until they may.
void RestClient::Impl::advance(const std::shared_ptr<Call>& call, bool from_queue) {
  if (shut_) return finish(call, bot::Error{kShutDownText});
  const auto now = Clock::now();
  const auto ready = std::max(call->not_before, now + limiter_.wait_for(call->route));
  if (call->committed && ready <= now) {
    // Promised its slot when it started: it goes out now, whatever its give_up_at.
    try_start(call);
    return;
  }
  if (call->give_up_at && ready > *call->give_up_at) {
    if (ready <= now) return finish(call, bot::Error{"request not sent: its deadline has passed"});
    return finish(call, bot::Error{"rate limited on " + call->route.key + " for " +
                                   std::to_string(whole_ms(ready - now)) + " ms, past the request's deadline"});
  }
  if (ready > now) {
    // Waiting out a limit, it holds no slot: it takes its turn like any other when it wakes.
    call->committed = false;
    return park(call, ready);
  }
  // Ahead of no one: a request the queue holds back waits behind it.
  if ((!from_queue && !queue_.empty()) || !try_start(call)) enqueue(call);
}

// A committed request always finds its connection (its slot was held for it); any other takes
// one only beyond the slots held. The attempt is bounded by rest_attempt alone: give_up_at
// bounds when a request may be written, and a committed one is written even after it.
bool RestClient::Impl::try_start(const std::shared_ptr<Call>& call) {
  const auto now = Clock::now();
  if (!call->committed) {
    if (call->give_up_at && now >= *call->give_up_at) {
      finish(call, bot::Error{"request not sent: its deadline has passed"});
      return true;
    }
    if (!has_capacity()) return false;
  }
  auto connection = take_connection(call->resent);
  if (!connection) return false;
  call->committed = false;
  call->stage = Call::Stage::in_flight;
  call->ticket = limiter_.sent(call->route);
  ++in_flight_;
  metrics::add(metrics::counters().rest_in_flight, 1);
  auto ends = now + options_.timeouts.rest_attempt;
  if (call->answer_by && *call->answer_by < ends) ends = *call->answer_by;
  connection->start(call, ends, std::chrono::duration_cast<std::chrono::milliseconds>(ends - now));
  return true;
}

// The newest idle connection that can still carry a request (older ones age out), else a new one
// while the pool is below its bound. `fresh`: a new one only, making room by closing an idle one.
std::shared_ptr<RestClient::Impl::Connection> RestClient::Impl::take_connection(bool fresh) {
  const auto now = Clock::now();
  const auto newest_idle = [&]() -> std::shared_ptr<Connection> {
    std::shared_ptr<Connection> best;
    for (const auto& c : connections_)
      if (c->idle() && (!best || c->idle_since() > best->idle_since())) best = c;
    return best;
  };
  while (!fresh) {
    auto candidate = newest_idle();
    if (!candidate) break;
    if (candidate->reusable(now)) return candidate;
    candidate->close();
    forget(candidate);
  }
  if (connections_.size() >= options_.timeouts.rest_max_connections) {
    if (!fresh) return nullptr;
    auto room = newest_idle();
    if (!room) return nullptr;
    room->close();
    forget(room);
  }
  auto connection = std::make_shared<Connection>(*this);
  connections_.push_back(connection);
  if (connections_.size() > kKeptIdle) grown_ = true;
  set_open(connections_.size());
  return connection;
}

std::size_t RestClient::Impl::capacity() const {
  const std::size_t bound = options_.timeouts.rest_max_connections;
  const auto idle =
      static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return c->idle(); }));
  return idle + (connections_.size() < bound ? bound - connections_.size() : 0);
}

void RestClient::Impl::set_open(std::size_t n) {
  const std::size_t before = open_now_.exchange(n);
  metrics::add(metrics::counters().rest_connections_open, static_cast<std::int64_t>(n) - static_cast<std::int64_t>(before));
}

void RestClient::Impl::park(const std::shared_ptr<Call>& call, Clock::time_point until) {
  call->stage = Call::Stage::waiting;
  call->place = waiting_.insert(waiting_.end(), call);
  arm(call, until);
}

// A queued request gives up at its give_up_at, so its completion is not held up by the queue.
void RestClient::Impl::enqueue(const std::shared_ptr<Call>& call) {
  call->stage = Call::Stage::queued;
  call->place = queue_.insert(queue_.end(), call);
  if (call->give_up_at) arm(call, *call->give_up_at);
}

void RestClient::Impl::arm(const std::shared_ptr<Call>& call, Clock::time_point at) {
  const auto generation = ++call->timer_generation;
  call->timer.expires_at(at);
  call->timer.async_wait([this, call, generation](beast::error_code ec) {
    if (!ec && generation == call->timer_generation) on_timer(call);
  });
}

void RestClient::Impl::on_timer(const std::shared_ptr<Call>& call) {
  if (call->stage == Call::Stage::waiting) {
    waiting_.erase(call->place);
    call->stage = Call::Stage::starting;
    advance(call, false);
  } else if (call->stage == Call::Stage::queued) {
    finish(call, bot::Error{"request not sent: its deadline has passed"});
  }
}

// An answer may have moved a bucket's state (a new window, a failed request no longer counted):
// every sleeper looks again.
void RestClient::Impl::recheck_waiting() {
  auto sleepers = std::move(waiting_);
  waiting_.clear();
  for (auto& call : sleepers) {
    ++call->timer_generation;
    call->timer.cancel();
    call->stage = Call::Stage::starting;
    advance(call, false);
  }
}

void RestClient::Impl::pump() {
  while (!queue_.empty() && has_capacity()) {
    auto call = queue_.front();
    queue_.pop_front();
    ++call->timer_generation;
    call->timer.cancel();
    call->stage = Call::Stage::starting;
    advance(call, true);
  }
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the copy keeps the call alive while it leaves the pool's lists
void RestClient::Impl::finish(std::shared_ptr<Call> call, bot::Result<HttpResponse> result) {
  if (call->stage == Call::Stage::finished) return;
  if (call->stage == Call::Stage::waiting) waiting_.erase(call->place);
  if (call->stage == Call::Stage::queued) queue_.erase(call->place);
  call->stage = Call::Stage::finished;
  ++call->timer_generation;
  call->timer.cancel();
  auto done = std::move(call->done);
  call->done = nullptr;
  metrics::rest_response(call->metric, result ? result->status : 0);
  if (done) guarded("REST completion failed", [&] { done(RestOutcome{std::move(result), call->written}); });
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the copy keeps the call alive while it leaves the pool's lists
void RestClient::Impl::attempt_done(const std::shared_ptr<Connection>& connection, std::shared_ptr<Call> call,
                                    Outcome outcome) {
  if (connection->closed()) {
    forget(connection);
  } else {
    arm_idle_timer();
  }
  --in_flight_;
  metrics::add(metrics::counters().rest_in_flight, -1);
  if (call->stage == Call::Stage::finished) return;
  // Shut down after this attempt ended but before fail_everything ran: that pass no longer
  // finds the call on its connection, so it completes here.
  if (shut_) return finish(call, bot::Error{kShutDownText});
  auto ticket = std::move(*call->ticket);
  call->ticket.reset();
  call->stage = Call::Stage::starting;

  if (auto* failure = std::get_if<Failure>(&outcome)) {
    limiter_.unanswered(ticket);
    const bool window_left = call->give_up_at && Clock::now() < *call->give_up_at;
    if (failure->unanswered_on_reused && !call->resent && may_send_twice(call->method)) {
      logging::debug("kept-alive connection was closed, retrying on a fresh one", {{"route", call->route.key}});
      call->resent = true;
      advance(call, false);
    } else if (!call->written && window_left && ++call->unwritten_failures < kUnwrittenAttempts) {
      logging::debug("connection failed before the request was written, trying again",
                     {{"route", call->route.key}, {"err", failure->error}});
      advance(call, false);
    } else {
      finish(call, std::move(failure->error));
    }
  } else {
    auto& response = std::get<HttpResponse>(outcome);
    ++call->answered;
    ++read_;
    const auto info = read_rate_limit(response.status, response.headers, response.body);
    limiter_.answered(ticket, call->route, info);
    if (response.status == 429) {
      on_too_many(call, response, info);
    } else {
      finish(call, std::move(response));
    }
    recheck_waiting();
  }
  pump();
}

void RestClient::Impl::on_too_many(const std::shared_ptr<Call>& call, const HttpResponse& response,
                                   const RateLimitInfo& info) {
  const auto wait = std::chrono::duration_cast<Clock::duration>(info.retry_after);
  const auto now = Clock::now();
  metrics::rest_rate_limited(rate_scope(response.headers, info.global), wait);
  if (call->answered >= options_.timeouts.rest_max_attempts || (call->give_up_at && now + wait > *call->give_up_at)) {
    logging::warn("rate limited, giving up", {{"route", call->route.key}, {"attempts", call->answered}});
    return finish(call, bot::Error{response_error_text(response)});
  }
  logging::warn("rate limited", {{"route", call->route.key},
                                 {"retry_after_ms", whole_ms(wait)},
                                 {"global", info.global},
                                 {"attempt", call->answered}});
  call->not_before = now + wait;
  advance(call, false);
}

void RestClient::Impl::forget(const std::shared_ptr<Connection>& connection) {
  std::erase(connections_, connection);
  set_open(connections_.size());
}

// After a burst the pool shrinks back, whether or not a request comes to find a connection stale.
// When each idle connection is to be closed: the newest kKeptIdle after rest_idle_max, the rest
// (what a storm opened) after kSpareIdle.
std::vector<std::pair<std::shared_ptr<RestClient::Impl::Connection>, std::chrono::steady_clock::time_point>>
RestClient::Impl::idle_expiries() const {
  std::vector<std::pair<std::shared_ptr<Connection>, Clock::time_point>> idle;
  for (const auto& c : connections_)
    if (c->idle()) idle.emplace_back(c, c->idle_since());
  std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < idle.size(); ++i)
    idle[i].second += i < kKeptIdle ? options_.timeouts.rest_idle_max : std::min<std::chrono::milliseconds>(kSpareIdle, options_.timeouts.rest_idle_max);
  return idle;
}

void RestClient::Impl::arm_idle_timer() {
  if (shut_) return;
  std::optional<Clock::time_point> soonest;
  for (const auto& [c, expires] : idle_expiries())
    if (!soonest || expires < *soonest) soonest = expires;
  if (!soonest || (idle_timer_armed_ && idle_timer_.expiry() <= *soonest)) return;
  // A connection just went idle with an earlier end than the one waited for: expires_at
  // cancels that wait, whose handler then sees operation_aborted and leaves the rest alone.
  idle_timer_armed_ = true;
  idle_timer_.expires_at(*soonest);
  idle_timer_.async_wait([this](beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    idle_timer_armed_ = false;
    if (ec || shut_) return;
    drop_expired_idle();
    arm_idle_timer();
    pump();
  });
}

void RestClient::Impl::drop_expired_idle() {
  const auto now = Clock::now();
  std::size_t dropped = 0;
  for (const auto& [c, expires] : idle_expiries()) {
    if (expires > now) continue;
    c->close();
    std::erase(connections_, c);
    ++dropped;
  }
  set_open(connections_.size());
  // Once the pool is back to its few after a storm, the memory the storm took (TLS buffers of
  // some 85 KiB a connection, the interactions it queued) goes back to the system: glibc keeps
  // it otherwise. Rare, and cheap beside the handshakes the storm cost.
  if (dropped > 0 && connections_.size() <= kKeptIdle && std::exchange(grown_, false)) ::malloc_trim(0);
}

void RestClient::Impl::fail_everything() {
  const bot::Error shut{kShutDownText};
  while (!waiting_.empty()) finish(waiting_.front(), shut);
  while (!queue_.empty()) finish(queue_.front(), shut);
  auto connections = std::move(connections_);
  connections_.clear();
  set_open(0);
  for (auto& c : connections) {
    if (auto call = c->call()) finish(call, shut);
    c->close();
  }
  resolver_.cancel();
  idle_timer_.cancel();
}

void RestClient::Impl::lookup(Resolved done) {
  lookup_waiters_.push_back(std::move(done));
  if (lookup_waiters_.size() > 1) return;
  resolver_.async_resolve(options_.base.host, options_.base.port,
                          [this](beast::error_code ec, const tcp::resolver::results_type& results) {
                            auto waiters = std::move(lookup_waiters_);
                            lookup_waiters_.clear();
                            for (auto& waiter : waiters) waiter(ec, results);
                          });
}

RestClient::RestClient(std::shared_ptr<ssl::context> tls, RestOptions options)
    : impl_(std::make_unique<Impl>(std::move(tls), std::move(options))) {}

RestClient::~RestClient() = default;

void RestClient::async_request(HttpRequest request, RestCompletion done) {
  impl_->async_request(std::move(request), [done = std::move(done)](RestOutcome outcome) {
    done(std::move(outcome.result));
  });
}

void RestClient::async_send(HttpRequest request, RestReport done) {
  impl_->async_request(std::move(request), std::move(done));
}

bot::Result<HttpResponse> RestClient::request(const HttpRequest& request) { return impl_->request(request); }

void RestClient::post(std::function<void()> task) { impl_->post(std::move(task)); }

void RestClient::shutdown() { impl_->shutdown(); }

RestStats RestClient::stats() const { return impl_->stats(); }

std::size_t RestClient::free_slots() const { return impl_->free_slots(); }

}  // namespace discord
