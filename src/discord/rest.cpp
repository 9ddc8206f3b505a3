#include "discord/rest.h"

#include <malloc.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <memory_resource>
#include <tuple>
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
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <unordered_map>
#include <variant>
#include <vector>

#include "discord/descriptors.h"
#include "discord/dispatch.h"
#include "discord/proxy_dial.h"
#include "discord/recycled.h"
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
// An idle connection's read buffer is kept up to this size: an interaction callback's answer
// (headers and a small JSON body) fits, a large one's memory goes back.
constexpr std::size_t kKeptReadBuffer = 4096;
// Dials failing for want of descriptors come in bursts: one line per burst, as for dropped clicks.
constexpr std::chrono::seconds kNoDescriptorWarnInterval{10};
// A JSON body quoted in an error text is cut here: Discord's own are far smaller, and a broken
// peer's cannot flood the log.
constexpr std::size_t kMaxBodyInError = 4096;
// Any other body (an edge's HTML error page runs to 4 KiB) is cut to this much: its title, or
// the start of its text, is all a reader of the log needs.
constexpr std::size_t kMaxOtherBodyInError = 200;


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

// Asio reports a socket it could not open as a cancelled connect: whether the process has a
// descriptor left says which. The errno (EMFILE, ENFILE) when it has none, else 0.
int descriptors_exhausted() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno == EMFILE || errno == ENFILE ? errno : 0;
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
metrics::RateScope rate_scope(const RateLimitInfo& info) {
  if (info.scope) {
    if (*info.scope == "global") return metrics::RateScope::global;
    if (*info.scope == "shared") return metrics::RateScope::shared;
    return metrics::RateScope::user;
  }
  return info.global ? metrics::RateScope::global : metrics::RateScope::user;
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

// What a caller that reads only the response gets: a 429 is never a final answer there, but an
// error (past its attempts or its deadline).
bot::Result<HttpResponse> final_result(RestOutcome outcome) {
  if (outcome.result && outcome.result->status == 429) return bot::Error{response_error_text(outcome.result.value())};
  return std::move(outcome.result);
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
  const std::size_t max = json.is_discarded() ? kMaxOtherBodyInError : kMaxBodyInError;
  std::string body = response.body;
  if (body.size() > max) {
    // Never inside a UTF-8 sequence: back to the start of the character the cut falls in.
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body.resize(cut);
    body += "... (" + std::to_string(response.body.size()) + " bytes";
    if (!response.content_type.empty()) body += " of " + response.content_type;
    body += ")";
  }
  return "Status: " + std::to_string(response.status) + " " + reason + ", Body: " + body;
}

bot::Status expect_success(const HttpResponse& response) {
  if (response.status == 200 || response.status == 201 || response.status == 204) return std::nullopt;
  return bot::Error{response_error_text(response)};
}

// Everything below runs on the io thread, except where a comment says otherwise. The Dispatcher
// (dispatch.h) decides; this shell carries out what it answers with Connections (plain Beast
// sessions, one attempt at a time), feeds their outcomes back, and wakes it on one timer. The
// calls' messages and completions wait here under the dispatcher's ids. Nothing here needs a
// lock: only the io thread uses it.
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
  std::size_t free_slots() const { return dispatcher_.free_slots(); }
  void on_room(std::function<void()> hook) { room_hook_ = std::move(hook); }
  asio::io_context& io_context() { return io_; }

  RestStats stats() const {
    return RestStats{opened_.load(), resumed_.load(), read_.load(), open_now_.load()};
  }

 private:
  class Connection;

  // A request as it goes on the wire, head and body in one block put together once, on the
  // caller's thread: every attempt writes it as it stands, in one TLS record, and no serializer
  // runs on the io thread.
  struct Wire {
    std::shared_ptr<char[]> bytes;
    std::size_t size;
    asio::const_buffer buffer() const { return {bytes.get(), size}; }
  };
  // The answer's header fields live in an arena of the connection's, reset for each answer.
  using FieldAllocator = std::pmr::polymorphic_allocator<char>;

  // A request's part the dispatcher does not hold: what goes on the wire, who is told the end.
  struct Call {
    Wire wire;
    RestReport done;
    std::string route_key;  // for the log
    metrics::Route metric = metrics::Route::other;
    std::optional<HttpResponse> answer;  // the last attempt's, until delivered
  };

  // How an attempt that got no usable answer ended.
  struct Failure {
    bot::Error error;
    // On a reused connection, before a byte of the answer came: the server may never have read
    // the request (it closed the connection just as we wrote), or may have acted on it.
    bool unanswered_on_reused = false;
  };
  using Outcome = std::variant<HttpResponse, Failure>;

  // Carries out every decision due now, then sleeps until the next. Not re-entered: what runs
  // inside it (a completion, a connection's step) reaches async_request only through a post.
  void drive();
  // A request reaching the dispatcher, on the io thread.
  void take(bool committed, const HttpRequest& request, RestReport done, bot::Result<Wire> wire);
  void perform(const Dispatcher::Send& send);
  void perform(Dispatcher::Fail& fail);
  void perform(const Dispatcher::Deliver& deliver);
  void perform(const Dispatcher::Close& close);
  void complete(Call& call, RestOutcome outcome);
  // calls_'s insertion and removal, reusing the node of the last call removed.
  void keep_call(Dispatcher::CallId id, Call call);
  Call take_call(std::unordered_map<Dispatcher::CallId, Call>::iterator it);
  void attempt_done(Connection& connection, Dispatcher::CallId id, Outcome outcome);
  void set_open(std::size_t n);
  // A dial failed for want of a file descriptor: counted, and logged at most every 10 s.
  void out_of_descriptors();
  // Every connection of the pool dials the same first hop (the base host, or its proxy).
  void lookup(const std::string& host, const std::string& port, Resolved done);

  // The request's bytes, built once.
  bot::Result<Wire> build(const HttpRequest& request) const;

  // Constant after construction; read from any thread.
  const std::shared_ptr<ssl::context> tls_ctx_;
  RestOptions options_;
  const Proxy* proxy_ = nullptr;  // into options_.proxy: the base host's, or none
  bot::Status config_error_;

  // Any thread.
  std::atomic<bool> shut_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> resumed_{0};
  std::atomic<std::uint64_t> read_{0};
  std::atomic<std::size_t> open_now_{0};

  // Io thread only. The session cache outlives io_, whose handlers may still hold SSL objects
  // pointing at it; io_ outlives everything that holds its timers and sockets.
  TlsSessionCache sessions_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  Dispatcher dispatcher_;
  std::function<void()> room_hook_;
  bool roomless_ = false;  // free_slots() was zero when the last drive() ended
  bool driving_ = false;  // inside drive()'s decisions
  // Inside an async_request on the io thread: its caller is on the stack, so completions and the
  // room hook are posted rather than called.
  bool caller_waits_ = false;
  using Calls = std::unordered_map<Dispatcher::CallId, Call>;
  Calls calls_;
  // The node of the call that left calls_ last, for the next: a call comes and goes per request.
  Calls::node_type spare_call_;
  std::unordered_map<Dispatcher::ConnId, std::shared_ptr<Connection>> connections_;
  asio::steady_timer wake_timer_{io_};
  std::optional<Clock::time_point> wake_armed_;  // when wake_timer_ fires, while it waits
  std::size_t in_flight_ = 0;  // attempts on a connection, as last told the metrics' gauge
  // Dials failed for want of a descriptor since the last WARN, and when the next may be written.
  std::size_t no_descriptor_unreported_ = 0;
  Clock::time_point next_no_descriptor_warn_{};
  tcp::resolver resolver_{io_};
  std::vector<Resolved> lookup_waiters_;  // one lookup at a time serves every new connection

  std::thread thread_;  // last: starts once everything above exists
};

// One kept-alive connection to the base host, as Beast's async client examples shape a session:
// named steps chained by completion handlers, every error through fail(). It carries one attempt
// at a time, by the attempt's deadline.
//
// The dial runs on a Beast stream (the step shared with the gateway); the connected socket then
// moves onto the io_context's own executor, and one timer of the connection's bounds every
// attempt after: armed once and left to run past attempts that end sooner (it re-arms itself for
// the attempt under way when it fires), so that a request on a kept-alive connection arms and
// cancels no timer at all, where a Beast stream arms its own for every read and write.
class RestClient::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Executor = asio::io_context::executor_type;
  using RawSocket = asio::basic_stream_socket<tcp, Executor>;

  Connection(Impl& owner, Dispatcher::ConnId id)
      : owner_(owner), id_(id), dialing_(owner.io_), deadline_timer_(owner.io_.get_executor()) {}

  // Carries `call` until `deadline`, dialling first when not yet connected. `budget` is what the
  // attempt was given, for the timeout's text.
  void start(Dispatcher::CallId call, Wire wire, Clock::time_point deadline, std::chrono::milliseconds budget) {
    call_ = call;
    wire_ = std::move(wire);
    carrying_ = true;
    deadline_ = deadline;
    budget_ = budget;
    reused_ = phase_ == Phase::ready;
    if (reused_) {
      send();
    } else {
      dial();
    }
  }

  bool closed() const { return phase_ == Phase::closed; }
  Dispatcher::ConnId id() const { return id_; }

  // Whether this idle connection can carry the next request. One non-blocking peek: an idle
  // HTTP/1.1 connection has nothing to read, so end of stream means the server closed it, and
  // any byte at all (a TLS close_notify alert, stray data) means it is in no state to carry a
  // request. Caught here, a request is never written into a dead socket.
  bool reusable() {
    if (buffer_.size() != 0) return false;
    if (tls_) {
      SSL* ssl = tls_->native_handle();
      if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return false;
    }
    char byte = 0;
    const auto n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  // Closes the socket; a pending step then completes with an error and reports it. The streams
  // stay until the object goes, since a pending step still refers to them.
  void close() {
    phase_ = Phase::closed;
    // The dial's pending step keeps it (and through its report, this connection) alive until it
    // completes; let go of it here, so that a step dropped with the io loop frees both.
    if (const auto dial = std::exchange(dial_, nullptr)) dial->cancel();
    deadline_timer_.cancel();
    close_socket();
  }

 private:
  enum class Phase { fresh, connecting, handshaking, ready, writing, reading, closed };

  // The connected socket, once the dial is done.
  RawSocket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

  void close_socket() {
    if (!tls_ && !plain_) return dialing_.close();
    beast::error_code ec;
    auto& raw = socket();
    if (raw.is_open()) {
      raw.shutdown(tcp::socket::shutdown_both, ec);
      raw.close(ec);
    }
  }

  // Bounds the step under way by the attempt's deadline. A timer already due no later is left as
  // it is: it re-arms itself when it fires for an attempt that ends later.
  void watch_deadline() {
    if (deadline_armed_ && *deadline_armed_ <= deadline_) return;
    deadline_armed_ = deadline_;
    const auto generation = ++deadline_generation_;
    deadline_timer_.expires_at(deadline_);
    deadline_timer_.async_wait([self = shared_from_this(), generation](beast::error_code) {
      self->on_deadline(generation);
    });
  }

  void on_deadline(std::uint64_t generation) {
    if (generation != deadline_generation_) return;  // re-armed since, or cancelled by close()
    deadline_armed_.reset();
    // Idle, or dialling (the dial keeps its own deadline): nothing of this timer's to end.
    if (!carrying_ || phase_ == Phase::closed || phase_ == Phase::connecting || phase_ == Phase::ready) return;
    if (Clock::now() < deadline_) return watch_deadline();
    // The step's operation fails with the socket; its handler reports the timeout.
    timed_out_ = true;
    close_socket();
  }

  template <class F>
  void with_stream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(*plain_);
    }
  }

  // Lookup, connect and (through a proxy) the CONNECT tunnel, all by the attempt's deadline.
  void dial() {
    phase_ = Phase::connecting;
    const auto& base = owner_.options_.base;
    dial_ = StreamDial::start(
        dialing_,
        [this](const std::string& h, const std::string& p, Resolved done) { owner_.lookup(h, p, std::move(done)); },
        base.host, base.port, owner_.proxy_, deadline_,
        [self = shared_from_this()](std::optional<DialFailure> dialled) { self->on_connect(std::move(dialled)); });
  }

  void on_connect(std::optional<DialFailure> dialled) {
    dial_.reset();
    if (dialled) {
      if (dialled->timed_out) return fail({timed_out()});
      if (const int exhausted = descriptors_exhausted()) {
        owner_.out_of_descriptors();
        return fail({bot::Error{"connect to " + owner_.options_.base.host_port() + ": " +
                                std::generic_category().message(exhausted)}});
      }
      return fail({std::move(dialled->error)});
    }
    auto socket = take_dialled_socket(dialing_, owner_.io_.get_executor());
    if (!socket) return fail({socket.error()});
    ++owner_.opened_;
    if (!owner_.options_.base.tls()) {
      plain_.emplace(std::move(socket).value());
      return on_ready();
    }
    tls_.emplace(std::move(socket).value(), *owner_.tls_ctx_);
    SSL* ssl = tls_->native_handle();
    if (auto failed = prepare_tls_session(ssl, owner_.options_.base.host)) return fail({std::move(*failed)});
    // Asio's engine already sets SSL_MODE_RELEASE_BUFFERS; an idle TLS connection still holds
    // Asio's four 17 KiB record buffers (about 85 KiB in all, measured), so idle ones are dropped.
    owner_.sessions_.attach(ssl, owner_.options_.base.host);
    phase_ = Phase::handshaking;
    watch_deadline();
    tls_->async_handshake(ssl::stream_base::client,
                          beast::bind_front_handler(&Connection::on_handshake, shared_from_this()));
  }

  void on_handshake(beast::error_code ec) {
    if (ec) {
      if (timed_out_) return fail({timed_out()});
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

  // Dialled and up: the dispatcher says whether the call still goes on this connection (a hedge
  // beside it may have been up first).
  void on_ready() {
    phase_ = Phase::ready;
    if (owner_.dispatcher_.ready(id_, Clock::now())) {
      send();
      // Its dial has ended: the next one may start.
      return owner_.drive();
    }
    carrying_ = false;
    wire_ = Wire{nullptr, 0};
    owner_.drive();
  }

  void send() {
    phase_ = Phase::writing;
    owner_.dispatcher_.written(call_);
    watch_deadline();
    with_stream([&](auto& stream) {
      asio::async_write(stream, wire_.buffer(),
                        recycled(beast::bind_front_handler(&Connection::on_write, shared_from_this())));
    });
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec) {
      if (timed_out_) return fail({timed_out()});
      // Part of the request may have reached the server: only a method safe to repeat goes again.
      return fail({bot::Error{"send request: " + ec.message()}, reused_});
    }
    phase_ = Phase::reading;
    parser_.reset();  // before its fields' memory goes
    header_arena_.release();
    parser_.emplace(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(FieldAllocator(&header_arena_)));
    parser_->body_limit(kMaxResponseBody);
    parser_->header_limit(kMaxResponseHeader);
    with_stream([&](auto& stream) {
      http::async_read(stream, buffer_, *parser_,
                       recycled(beast::bind_front_handler(&Connection::on_read, shared_from_this())));
    });
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      const bool nothing_back = !parser_->got_some() && buffer_.size() == 0;
      if (timed_out_) return fail({timed_out()});
      return fail({bot::Error{"read response: " + ec.message()}, reused_ && nothing_back});
    }
    auto& answer = parser_->get();
    HttpResponse response;
    response.status = answer.result_int();
    response.reason = std::string(answer.reason());
    // Straight from Beast's fields, in one pass; copied only where kept.
    RateLimitHeaders headers;
    for (const auto& field : answer) {
      const auto name = field.name_string();
      const auto value = field.value();
      headers.take(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
    response.rate_limit = read_rate_limit(response.status, headers, answer.body());
    // Named only in the error text of an answer that failed: a success costs no copy of it.
    if (response.status >= 300) {
      const auto type = answer[http::field::content_type];
      response.content_type.assign(type.data(), type.size());
    }
    response.body = std::move(answer.body());
    const bool keep = answer.keep_alive() && buffer_.size() == 0;
    parser_.reset();
    if (keep) {
      // An idle connection keeps no more read buffer than an answer of Discord's usual size
      // takes, so the next answer on it costs no allocation for it.
      if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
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
    if (!carrying_) return;
    carrying_ = false;
    wire_ = Wire{nullptr, 0};
    owner_.attempt_done(*this, call_, std::move(outcome));
  }

  Failure timed_out() const {
    return {bot::Error{"request timed out after " + std::to_string(budget_.count()) + " ms"}};
  }

  Impl& owner_;
  const Dispatcher::ConnId id_;
  beast::tcp_stream dialing_;  // the dial's stream, until its socket moves on
  std::optional<RawSocket> plain_;  // once the dial is done
  std::optional<beast::ssl_stream<RawSocket>> tls_;
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> deadline_timer_;
  std::optional<Clock::time_point> deadline_armed_;  // when the pending wait is due, while one is
  std::uint64_t deadline_generation_ = 0;  // of the wait that counts
  bool timed_out_ = false;  // the timer closed the socket: the failing step ran out of time
  beast::flat_buffer buffer_;
  // The answer's header fields live in header_arena_, reset for each answer: a response's dozen
  // headers cost no allocation of their own. Headers beyond the buffer spill to the heap.
  std::array<std::byte, 2048> header_buffer_{};
  std::pmr::monotonic_buffer_resource header_arena_{header_buffer_.data(), header_buffer_.size()};
  std::optional<http::response_parser<http::string_body, FieldAllocator>> parser_;
  std::shared_ptr<StreamDial> dial_;  // while dialling
  Phase phase_ = Phase::fresh;
  Dispatcher::CallId call_ = 0;  // the attempt in progress, while carrying_
  bool carrying_ = false;
  Wire wire_{nullptr, 0};  // shared with the call
  Clock::time_point deadline_{};
  std::chrono::milliseconds budget_{};
  bool reused_ = false;
};


namespace {

DispatchLimits dispatch_limits(const Timeouts& t) {
  DispatchLimits l;
  // Within the descriptors the process may open: a dial past them fails, and with it its answer.
  const PoolBound bound = pool_bound(t.rest_max_connections, l.hedge_room, descriptor_limit());
  l.max_connections = bound.connections;
  l.hedge_room = bound.hedge_room;
  l.attempt = t.rest_attempt;
  l.idle_max = t.rest_idle_max;
  l.max_answered_attempts = std::max(t.rest_max_attempts, 1);
  l.hedge_min = t.rest_hedge_min;
  l.hedge_max = std::max(l.hedge_max, l.hedge_min);
  return l;
}

}  // namespace

RestClient::Impl::Impl(std::shared_ptr<ssl::context> tls, RestOptions options)
    : tls_ctx_(std::move(tls)), options_(std::move(options)), dispatcher_(dispatch_limits(options_.timeouts)) {
  config_error_ = check_secure_transport(options_.base);
  proxy_ = options_.proxy.for_host(options_.base.host, options_.base.port);
  if (!config_error_ && options_.base.tls() && !tls_ctx_) config_error_ = bot::Error{"https needs a TLS context"};
  // The base's path and query go into every request line as they are: checked here, once.
  if (!config_error_ && !safe_target(options_.base.path + "?" + options_.base.query))
    config_error_ = bot::Error{"invalid base URL path"};
  thread_ = std::thread([this] {
    leave_termination_signals_to_main();
    io_.run();
  });
}

// Every call has had its completion by the time the stop runs (the shutdown's pass came first),
// so the steps still pending are dropped with io_, never run.
RestClient::Impl::~Impl() {
  shutdown();
  asio::post(io_, [this] { io_.stop(); });
  thread_.join();
  // The process-wide gauges count this pool no more.
  metrics::add(metrics::counters().rest_in_flight, -static_cast<std::int64_t>(in_flight_));
  set_open(0);
}

void RestClient::Impl::shutdown() {
  shut_ = true;
  asio::post(io_, [this] {
    dispatcher_.shutdown();
    drive();
    resolver_.cancel();
    wake_timer_.cancel();
  });
}

bot::Result<RestClient::Impl::Wire> RestClient::Impl::build(const HttpRequest& request) const {
  const auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) return bot::Error{"unsupported HTTP method " + request.method};
  if (!safe_target(request.path)) return bot::Error{"invalid request path"};
  if (request.authorization && !safe_field(*request.authorization))
    return bot::Error{"invalid Authorization header value"};
  if (!safe_field(options_.user_agent)) return bot::Error{"invalid User-Agent header value"};
  const std::string_view prefix = options_.base.path == "/" ? std::string_view() : std::string_view(options_.base.path);
  const std::string_view path = request.path;
  const std::string_view query = options_.base.query;
  const std::string_view joint = query.empty() ? std::string_view() : (path.find('?') == path.npos ? "?" : "&");
  // The base's path and query were checked once, at construction.
  const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
  // HTTP/1.1 keeps the connection alive unless told otherwise. A body's length goes with it, and a
  // POST, PUT or OPTIONS states one even when empty, as servers expect.
  const bool with_length =
      !body.empty() || verb == http::verb::post || verb == http::verb::put || verb == http::verb::options;
  const std::string length = with_length ? std::to_string(body.size()) : std::string();
  const std::string host = options_.base.host_header();
  const auto method = http::to_string(verb);
  const std::string_view authorization = request.authorization ? std::string_view(*request.authorization) : "";

  using namespace std::string_view_literals;
  const std::string_view pieces[] = {
      {method.data(), method.size()}, " "sv, prefix, path, joint, query, " HTTP/1.1\r\n"sv,
      "Host: "sv, host, "\r\n"sv,
      "User-Agent: "sv, options_.user_agent, "\r\n"sv,
      request.authorization ? "Authorization: "sv : ""sv, authorization, request.authorization ? "\r\n"sv : ""sv,
      request.body ? "Content-Type: application/json\r\n"sv : ""sv,
      with_length ? "Content-Length: "sv : ""sv, length, with_length ? "\r\n"sv : ""sv,
      "\r\n"sv, body};
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  Wire wire{std::make_shared_for_overwrite<char[]>(size), size};
  char* out = wire.bytes.get();
  for (const auto piece : pieces) out = std::copy(piece.begin(), piece.end(), out);
  return wire;
}

// The bytes are built on the caller's thread; everything else happens on the io thread. On the io
// thread itself (a listener's answer), outside a drive(), the request is taken at once: it goes
// out without a turn of the io loop, and whatever that drive() would hand a caller (a completion,
// the room hook) waits for a turn of its own instead, so no caller is called back from inside its
// own call. Elsewhere the request is posted; started on the io thread while a slot is free, it
// holds that slot until its start runs.
void RestClient::Impl::async_request(HttpRequest request, RestReport done) {
  auto wire = build(request);
  const bool here = io_.get_executor().running_in_this_thread();
  const bool committed = here && !shut_ && dispatcher_.free_slots() > 0;
  if (committed) dispatcher_.reserve();
  if (here && !driving_) {
    const bool was = std::exchange(caller_waits_, true);
    take(committed, request, std::move(done), std::move(wire));
    caller_waits_ = was;
    return;
  }
  asio::post(io_, [this, committed, request = std::move(request), done = std::move(done),
                   wire = std::move(wire)]() mutable { take(committed, request, std::move(done), std::move(wire)); });
}

void RestClient::Impl::take(bool committed, const HttpRequest& request, RestReport done, bot::Result<Wire> wire) {
  const auto metric = metric_route(request.path);
  bot::Status refused = config_error_;
  if (!refused && !wire.ok()) refused = wire.error();
  if (refused) {
    // Never reaches the dispatcher: the slot held for it goes back.
    if (committed) dispatcher_.unreserve();
    Call call{Wire{nullptr, 0}, std::move(done), {}, metric, std::nullopt};
    complete(call, RestOutcome{std::move(*refused), false});
    return;
  }
  Dispatcher::Request r;
  r.route = route_for(request.method, request.path);
  r.may_send_twice = may_send_twice(request.method);
  r.give_up_at = request.give_up_at;
  r.answer_by = request.answer_by;
  r.committed = committed;
  // The dispatcher takes the route; the call keeps a copy of its key for the log.
  std::string key = r.route.key;
  const auto id = dispatcher_.submit(std::move(r), Clock::now());
  keep_call(id, Call{std::move(wire).value(), std::move(done), std::move(key), metric, std::nullopt});
  drive();
}

bot::Result<HttpResponse> RestClient::Impl::request(const HttpRequest& request) {
  if (io_.get_executor().running_in_this_thread())
    return bot::Error{"REST request() on the REST io thread: it would wait on itself"};
  // Shared with the completion, which may still be returning from set_value as this thread wakes.
  auto outcome = std::make_shared<std::promise<bot::Result<HttpResponse>>>();
  auto ready = outcome->get_future();
  async_request(request, [outcome](RestOutcome result) { outcome->set_value(final_result(std::move(result))); });
  return ready.get();
}

void RestClient::Impl::drive() {
  // A connection's step can end inside a decision (a dial refused at once) and drive again.
  const bool outer = !std::exchange(driving_, true);
  const auto now = Clock::now();
  while (auto action = dispatcher_.next(now)) {
    std::visit([this](auto& a) { perform(a); }, *action);
  }
  const auto in_flight = dispatcher_.attempts_in_flight();
  metrics::add(metrics::counters().rest_in_flight,
               static_cast<std::int64_t>(in_flight) - static_cast<std::int64_t>(std::exchange(in_flight_, in_flight)));
  set_open(dispatcher_.connections());
  if (outer) driving_ = false;
  const bool roomless = dispatcher_.free_slots() == 0;
  if (std::exchange(roomless_, roomless) && !roomless && room_hook_) {
    if (caller_waits_) {
      asio::post(io_, [this] {
        if (room_hook_) room_hook_();
      });
    } else {
      room_hook_();
    }
  }
  const auto wake = dispatcher_.wake_at();
  if (!wake || (wake_armed_ && *wake_armed_ == *wake)) return;
  // A new expiry cancels the wait for the old one, whose handler then sees operation_aborted.
  wake_armed_ = *wake;
  wake_timer_.expires_at(*wake);
  wake_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    wake_armed_.reset();
    drive();
  });
}

void RestClient::Impl::perform(const Dispatcher::Send& send) {
  auto call = calls_.find(send.call);
  if (call == calls_.end()) {
    // Every call the dispatcher knows waits here; should one not, its attempt ends at once.
    dispatcher_.failed(send.call, send.connection, bot::Error{"request lost before it was sent"}, false, Clock::now());
    return;
  }
  if (send.hedge) {
    logging::debug("new connection slow to come up, racing it",
                   {{"route", call->second.route_key}, {"dial", send.dial}});
  }
  std::shared_ptr<Connection> connection;
  if (send.dial) {
    connection = std::make_shared<Connection>(*this, send.connection);
    connections_.emplace(send.connection, connection);
  } else {
    connection = connections_.at(send.connection);
    // One non-blocking look before the write: a request is never written into a dead socket.
    if (!connection->reusable()) {
      connection->close();
      connections_.erase(send.connection);
      dispatcher_.stale(send.call, send.connection, Clock::now());
      return;
    }
  }
  const auto budget = std::min(options_.timeouts.rest_attempt,
                               std::chrono::ceil<std::chrono::milliseconds>(send.deadline - Clock::now()));
  connection->start(send.call, call->second.wire, send.deadline, budget);
}

void RestClient::Impl::perform(Dispatcher::Fail& fail) {
  auto it = calls_.find(fail.call);
  if (it == calls_.end()) return;
  Call call = take_call(it);
  complete(call, RestOutcome{std::move(fail.error), fail.written});
}

void RestClient::Impl::perform(const Dispatcher::Deliver& deliver) {
  auto it = calls_.find(deliver.call);
  if (it == calls_.end()) return;
  Call call = take_call(it);
  // A 429 past its attempts or its deadline is reported as it came: Discord processed nothing
  // (async_request's callers get it as an error, see final_result).
  complete(call, RestOutcome{std::move(*call.answer), true});
}

void RestClient::Impl::perform(const Dispatcher::Close& close) {
  auto it = connections_.find(close.connection);
  if (it == connections_.end()) return;
  it->second->close();
  connections_.erase(it);
  // Once the pool is back to its few after a storm, the memory the storm took (TLS buffers of
  // some 85 KiB a connection, the interactions it queued) goes back to the system: glibc keeps
  // it otherwise. Rare, and cheap beside the handshakes the storm cost.
  if (close.trim) ::malloc_trim(0);
}

void RestClient::Impl::keep_call(Dispatcher::CallId id, Call call) {
  if (spare_call_.empty()) {
    calls_.emplace(id, std::move(call));
    return;
  }
  spare_call_.key() = id;
  spare_call_.mapped() = std::move(call);
  calls_.insert(std::move(spare_call_));
}

RestClient::Impl::Call RestClient::Impl::take_call(Calls::iterator it) {
  spare_call_ = calls_.extract(it);
  Call call = std::move(spare_call_.mapped());
  spare_call_.mapped() = Call{};
  return call;
}

void RestClient::Impl::complete(Call& call, RestOutcome outcome) {
  metrics::rest_response(call.metric, outcome.result ? outcome.result->status : 0);
  if (!call.done) return;
  if (caller_waits_) {
    asio::post(io_, [done = std::move(call.done), outcome = std::move(outcome)]() mutable {
      guarded("REST completion failed", [&] { done(std::move(outcome)); });
    });
    return;
  }
  guarded("REST completion failed", [&] { call.done(std::move(outcome)); });
}

void RestClient::Impl::attempt_done(Connection& connection, Dispatcher::CallId id, Outcome outcome) {
  const auto now = Clock::now();
  const auto conn = connection.id();
  const bool kept = !connection.closed();
  if (!kept) connections_.erase(conn);  // may destroy `connection`: not used below
  const auto call = calls_.find(id);
  // Calls leave calls_ only once drive() performs the dispatcher's answer, below.
  const std::string_view route = call == calls_.end() ? std::string_view() : std::string_view(call->second.route_key);
  if (auto* failure = std::get_if<Failure>(&outcome)) {
    const auto retry = dispatcher_.failed(id, conn, failure->error, failure->unanswered_on_reused, now);
    if (retry == Dispatcher::Retry::on_fresh_connection) {
      logging::debug("kept-alive connection was closed, retrying on a fresh one", {{"route", route}});
    } else if (retry == Dispatcher::Retry::other_leg) {
      logging::debug("one of two connections raced for a request failed, the other carries it",
                     {{"route", route}, {"err", failure->error}});
    } else if (retry == Dispatcher::Retry::unwritten) {
      logging::debug("connection failed before the request was written, trying again",
                     {{"route", route}, {"err", failure->error}});
    }
  } else {
    auto& response = std::get<HttpResponse>(outcome);
    ++read_;
    const auto info = std::move(response.rate_limit);
    const unsigned status = response.status;
    if (status == 429) metrics::rest_rate_limited(rate_scope(info), info.retry_after);
    if (call != calls_.end()) call->second.answer = std::move(response);
    const auto answered = dispatcher_.answered(id, conn, status, info, kept, now);
    if (answered.rate_limited && answered.final) {
      logging::warn("rate limited, giving up", {{"route", route}, {"attempts", answered.attempts}});
    } else if (answered.rate_limited) {
      logging::warn("rate limited", {{"route", route},
                                     {"retry_after_ms", whole_ms(answered.wait)},
                                     {"global", info.global},
                                     {"attempt", answered.attempts}});
    }
  }
  drive();
}

void RestClient::Impl::set_open(std::size_t n) {
  const std::size_t before = open_now_.exchange(n);
  metrics::add(metrics::counters().rest_connections_open,
               static_cast<std::int64_t>(n) - static_cast<std::int64_t>(before));
}

void RestClient::Impl::out_of_descriptors() {
  metrics::add(metrics::counters().rest_dials_no_descriptor);
  ++no_descriptor_unreported_;
  const auto now = Clock::now();
  if (now < next_no_descriptor_warn_) return;
  logging::warn("REST dials failed: no file descriptor left",
                {{"count", no_descriptor_unreported_}, {"limit", descriptor_limit()}});
  no_descriptor_unreported_ = 0;
  next_no_descriptor_warn_ = now + kNoDescriptorWarnInterval;
}

void RestClient::Impl::lookup(const std::string& host, const std::string& port, Resolved done) {
  lookup_waiters_.push_back(std::move(done));
  if (lookup_waiters_.size() > 1) return;
  resolver_.async_resolve(host, port,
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
    done(final_result(std::move(outcome)));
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

void RestClient::on_room(std::function<void()> hook) { impl_->on_room(std::move(hook)); }

asio::io_context& RestClient::io_context() { return impl_->io_context(); }

}  // namespace discord
