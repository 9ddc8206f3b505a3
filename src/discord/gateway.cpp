#include "discord/gateway.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <random>

#include "discord/inflate.h"
#include "discord/proxy_dial.h"
#include "discord/recycled.h"
#include "discord/tls.h"
#include "discord/watched_stream.h"
#include "log.h"
#include "metrics.h"

namespace discord {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Any close code but 1000/1001 keeps the session resumable (gateway.md, Initiating a
// Disconnect); 4900 is in the private-use range and none of Discord's own codes.
constexpr std::uint16_t kResumableCloseCode = 4900;
// Gateway API version and encoding, passed on every dial (gateway.md, Connecting).
constexpr std::string_view kGatewayQuery = "v=10&encoding=json";
// Read and inflate buffers keep their capacity between frames; after a larger frame (a big
// guild's GUILD_CREATE) they are given back. Clicks and heartbeats stay far below this.
constexpr std::size_t kFrameBufferKeepBytes = 256u << 10;

// Local wall-clock time as the log lines show it, to the second.
std::string gateway_local_time(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string dial_target(const Url& url) {
  std::string target = url.path.empty() ? "/" : url.path;
  target += '?';
  if (!url.query.empty()) target += url.query + "&";
  target += kGatewayQuery;
  return target;
}

// READY's resume_gateway_url: a ws(s) address that passes the same transport rule as the first.
bot::Result<Url> resume_url_from(const std::string& text) {
  auto url = parse_url(text);
  if (!url) return url.error();
  if (url->scheme != "ws" && url->scheme != "wss")
    return bot::Error{"resume_gateway_url is not a ws(s) address"};
  if (auto insecure = check_secure_transport(url.value())) return *insecure;
  return url;
}

metrics::Reconnect reconnect_cause(DisconnectKind kind) {
  switch (kind) {
    case DisconnectKind::dial_failed:
      return metrics::Reconnect::dial_failed;
    case DisconnectKind::dropped:
      return metrics::Reconnect::dropped;
    case DisconnectKind::closed:
      return metrics::Reconnect::closed;
    case DisconnectKind::zombie:
      return metrics::Reconnect::zombie;
    case DisconnectKind::reconnect_requested:
      return metrics::Reconnect::reconnect_requested;
    case DisconnectKind::invalid_session:
      return metrics::Reconnect::invalid_session;
  }
  return metrics::Reconnect::dropped;
}

}  // namespace

class GatewaySession::Impl : public std::enable_shared_from_this<Impl> {
 public:
  // The io_context has one thread, so its handlers never run at once: no strand is needed.
  using Executor = asio::io_context::executor_type;
  // The WebSocket's own socket runs on the io_context's executor itself: no type-erased
  // executor copied and dispatched through on every read and write. The dial step (shared with the
  // REST pool) works on a Beast stream; the connected socket moves over once it is done.
  using RawSocket = asio::basic_stream_socket<tcp, Executor>;
  using Socket = WatchedStream<RawSocket>;
  using PlainWs = websocket::stream<Socket>;
  using TlsWs = websocket::stream<beast::ssl_stream<Socket>>;
  using Clock = std::chrono::steady_clock;

  Impl(asio::io_context& io, std::shared_ptr<ssl::context> tls, GatewayOptions options,
       GatewayHandlers handlers)
      : executor_(io.get_executor()),
        tls_(std::move(tls)),
        options_(std::move(options)),
        handlers_(std::move(handlers)),
        rng_(std::random_device{}()),
        core_(options_.timeouts, [this] { return random01(); }),
        url_(options_.url),
        retry_timer_(executor_) {}

  void start(std::function<void()> connected) {
    asio::post(executor_, [self = shared_from_this(), connected = std::move(connected)]() mutable {
      if (self->started_ || self->stopped_) return;
      self->started_ = true;
      self->connected_ = std::move(connected);
      if (self->options_.session_starts) self->read_starts(*self->options_.session_starts);
      const Plan plan = self->core_.first_plan();
      // Start-up is over either way: waiting for Discord's reset is the session's business.
      self->report_plan(plan);
      if (plan.budget) self->call_connected();
      self->schedule(plan);
    });
  }

  void stop() {
    asio::post(executor_, [self = shared_from_this()] { self->do_stop(); });
  }

  // After this returns no handler runs again; one already running has returned.
  void detach() {
    std::lock_guard lock(handler_mu_);
    detached_ = true;
  }

  bool fatally_closed() const { return reported_state_.load() == SessionState::fatally_closed; }

 private:
  // How far one connection got. Each dial step runs under the stream's own deadline for that
  // step, so an expiry can only ever fail the step it was set for.
  enum class Phase {
    connect,  // lookup, TCP connect and any proxy tunnel, under the TCP connect limit
    tls,      // TLS handshake
    upgrade,  // WebSocket upgrade
    hello,    // upgraded, waiting for Hello
    open,     // Hello came: identifying, resuming or active, as SessionCore says
    closing,  // the client sent a close frame; the TCP connection ends after close_grace at most
    ended,
  };

  // One WebSocket connection: its stream, buffer, address, timers and protocol state. Handlers
  // hold it by shared_ptr, so a stream outlives every operation pending on it; a handler whose
  // connection is no longer `conn_` or has ended is stale and returns at once.
  struct Connection {
    Connection(const Executor& executor, Url address, ssl::context* tls_context)
        : resolver(executor),
          dialing(executor),
          step_timer(executor),
          heartbeat_timer(executor),
          identify_timer(executor),
          grace_timer(executor),
          tls_ctx(tls_context),
          url(std::move(address)) {}

    // The dial is done: its socket becomes the WebSocket's.
    std::optional<std::string> take_socket(const Executor& executor) {
      auto socket = take_dialled_socket(dialing, executor);
      if (!socket) return socket.error().text;
      if (tls_ctx != nullptr) {
        tls.emplace(std::move(socket).value(), *tls_ctx);
      } else {
        plain.emplace(std::move(socket).value());
      }
      return std::nullopt;
    }

    template <class F>
    void with_ws(F&& f) {
      if (tls) {
        f(*tls);
      } else {
        f(*plain);
      }
    }
    RawSocket& socket() { return tls ? tls->next_layer().next_layer().next_layer() : plain->next_layer().next_layer(); }
    ReadWatch& reads() { return tls ? tls->next_layer().next_layer().watch() : plain->next_layer().watch(); }
    void close_socket() {
      if (tls || plain) {
        beast::error_code ignored;
        socket().close(ignored);
      } else {
        dialing.close();
      }
    }

    tcp::resolver resolver;
    std::shared_ptr<StreamDial> dial;  // while dialling
    beast::tcp_stream dialing;         // the dial's stream, until its socket moves on
    // The TLS handshake, the upgrade and Hello: the current step's limit. When it runs out the
    // socket is closed, which fails the step's operation.
    asio::steady_timer step_timer;
    bool step_timed_out = false;
    asio::steady_timer heartbeat_timer;
    asio::steady_timer identify_timer;
    asio::steady_timer grace_timer;  // closing: the close frame's time to go out
    ssl::context* tls_ctx;
    std::optional<PlainWs> plain;  // once the dial is done
    std::optional<TlsWs> tls;
    Url url;
    beast::flat_buffer buffer;
    Inflater inflater;  // fresh per connection
    std::string inflated;

    Phase phase = Phase::connect;
    Clock::time_point dial_started;

    std::deque<std::string> queue;  // payloads waiting for the one write in flight
    std::string in_flight;
    bool writing = false;  // an async_write is outstanding: only one may be

    std::optional<Disconnect> close_cause;  // why the client closed it (closing only)
    std::chrono::milliseconds heartbeat_interval{0};
    Clock::time_point beat_slot;                   // the fixed-rate schedule's current slot
    std::optional<Clock::time_point> beat_sent;    // when the last beat actually went out
    bool ack_outstanding = false;
    std::optional<Clock::time_point> unacked_since;  // the oldest beat not acknowledged, while one is
    std::uint64_t reads_at_beat = 0;  // the socket's reads completed when the last beat went out
  };
  using ConnPtr = std::shared_ptr<Connection>;

  double random01() {
    if (options_.random) return options_.random();
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  }

  // Handlers are the owner's and must return at once; the lock only keeps them from running
  // after detach().
  template <class F>
  void call_handler(F&& f) {
    std::lock_guard lock(handler_mu_);
    if (detached_) return;
    // The owner's code must not end the io thread.
    try {
      f();
    } catch (const std::exception& e) {
      logging::error("gateway handler failed", {{"err", e.what()}});
    } catch (...) {
      logging::error("gateway handler failed");
    }
  }

  // Reports SessionCore's state when it changed since the last report: the one place that
  // keeps reported_state_ and calls on_status.
  // `budget` is the identify budget's hold on the next dial, for disconnected.
  void report_state(std::uint16_t close_code = 0, std::string_view close_reason = {},
                    std::optional<IdentifyWait> budget = std::nullopt) {
    const SessionState now = core_.state();
    if (now != SessionState::disconnected) budget.reset();
    const bool budget_changed = budget.has_value() != reported_wait_.has_value() ||
                                (budget && (budget->until != reported_wait_->until || budget->used != reported_wait_->used));
    if (now == reported_state_.load() && !budget_changed) return;
    metrics::set(metrics::counters().gateway_session_live, now == SessionState::active ? 1 : 0);
    reported_state_.store(now);
    reported_wait_ = budget;
    if (!handlers_.on_status) return;
    SessionStatus status{now, 0, {}, budget};
    if (now == SessionState::fatally_closed) {
      status.close_code = close_code;
      status.close_reason = std::string(close_reason);
    }
    call_handler([&] { handlers_.on_status(status); });
  }

  bool stale(const ConnPtr& conn) const { return conn != conn_ || conn->phase == Phase::ended; }

  // ---- everything below runs on the io thread ----

  void do_stop() {
    if (stopped_) return;
    stopped_ = true;
    retry_timer_.cancel();
    if (conn_) {
      const ConnPtr conn = conn_;  // end_connection resets conn_
      if (conn->phase == Phase::hello || conn->phase == Phase::open) {
        begin_close(conn, websocket::close_code::normal, std::nullopt);
      } else if (conn->phase != Phase::closing) {
        end_connection(conn, Disconnect{DisconnectKind::dropped}, "stopped");
      }
    }
    if (core_.state() != SessionState::fatally_closed) core_.stopped();
    report_state();
  }

  void schedule(const Plan& plan) {
    plan_ = plan;
    if (plan.refresh_url) refresh_url();
    retry_timer_.expires_after(plan.wait);
    retry_timer_.async_wait(beast::bind_front_handler(&Impl::on_retry_timer, shared_from_this()));
  }

  // The plan's wait is over: SessionCore says whether Discord's count is read first.
  void on_retry_timer(beast::error_code ec) {
    if (ec || stopped_) return;
    switch (core_.due(static_cast<bool>(handlers_.read_session_starts))) {
      case DueStep::read_session_starts:
        return read_session_starts();
      case DueStep::dial:
        return dial(plan_);
    }
  }

  // Discord's count as start-up read it.
  void read_starts(const SessionStartLimit& limit) {
    core_.session_starts_read(limit);
    report_starts_metrics();
  }

  void report_starts_metrics() {
    const auto& view = core_.session_starts();
    if (!view) return;
    auto& c = metrics::counters();
    metrics::set(c.session_starts_remaining, std::max(0, view->limit.remaining - view->spent));
    const auto reset = std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(view->reset_at - Clock::now());
    metrics::set(c.session_starts_reset_unix_ms,
                 std::chrono::duration_cast<std::chrono::milliseconds>(reset.time_since_epoch()).count());
  }

  // The Identify due now waits for a new reading of Discord's count, then goes out, or is held
  // by what the reading says. A lookup that never answers is given up after its deadline and a
  // second more, and the local count decides alone.
  void read_session_starts() {
    const StartsReading reading = core_.session_starts_asked();
    const std::uint64_t lookup = reading.lookup;
    std::weak_ptr<Impl> weak = weak_from_this();
    auto done = [weak, executor = executor_, lookup](std::optional<SessionStartLimit> limit) {
      asio::post(executor, [weak, limit, lookup] {
        if (auto self = weak.lock()) self->on_session_starts(lookup, limit);
      });
    };
    bool called = false;
    call_handler([&] {
      handlers_.read_session_starts(done);
      called = true;
    });
    if (!called) return on_session_starts(lookup, std::nullopt);
    // The plan's timer waits for the reading's deadline meanwhile.
    retry_timer_.expires_after(reading.give_up_after);
    retry_timer_.async_wait([weak, lookup](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_session_starts(lookup, std::nullopt);
    });
  }

  void on_session_starts(std::uint64_t lookup, const std::optional<SessionStartLimit>& limit) {
    if (stopped_ || conn_) return;
    const auto plan = core_.session_starts_answered(lookup, limit);
    if (!plan) return;  // answered already, or given up
    if (limit) report_starts_metrics();
    report_plan(*plan);
    // A hold ends with a new reading; otherwise the Identify goes out now.
    schedule(*plan);
  }

  // The identify hold of `plan` as an operator is told it, wall-clock.
  std::optional<IdentifyWait> hold_wait(const Plan& plan) const {
    if (!plan.budget) return std::nullopt;
    const auto until = std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(plan.budget->until - Clock::now());
    return IdentifyWait{until, plan.budget->used, options_.timeouts.identify_budget_window,
                              plan.budget->limit, plan.budget->remaining};
  }

  // The state after a plan, with its identify hold if any, and one ERROR line when a count starts
  // holding identifies back.
  void report_plan(const Plan& plan, std::uint16_t close_code = 0, std::string_view close_reason = {}) {
    const auto wait = hold_wait(plan);
    if (wait && plan.budget->first) report_hold(*wait);
    report_state(close_code, close_reason, wait);
  }

  void report_hold(const IdentifyWait& wait) {
    const std::string until = gateway_local_time(std::chrono::ceil<std::chrono::seconds>(wait.until));
    if (wait.limit == IdentifyLimit::session_starts) {
      logging::error("session starts used up, waiting for Discord's reset",
                     {{"until", until}, {"remaining", wait.remaining}});
    } else {
      logging::error("identify budget exhausted, waiting", {{"until", until}, {"used", wait.used}});
    }
  }

  void call_connected() {
    if (connected_called_) return;
    connected_called_ = true;
    auto connected = std::move(connected_);
    if (connected) call_handler([&] { connected(); });
  }

  // Looks the gateway address up again while the dial loop waits; the next dial after the
  // answer uses it. One lookup at a time.
  void refresh_url() {
    if (!handlers_.refresh_url || refresh_pending_) return;
    refresh_pending_ = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    auto done = [weak, executor = executor_](std::optional<Url> url) {
      // Any thread: back onto the io thread, after the caller's handler, before touching the session.
      asio::post(executor, [weak, url = std::move(url)]() mutable {
        if (auto self = weak.lock()) self->on_refreshed(std::move(url));
      });
    };
    bool called = false;
    call_handler([&] {
      handlers_.refresh_url(done);
      called = true;
    });
    if (!called) refresh_pending_ = false;
  }

  void on_refreshed(std::optional<Url> url) {
    refresh_pending_ = false;
    if (!url || stopped_) return;  // a failed lookup was logged by whoever made it
    if (auto insecure = check_secure_transport(*url)) {
      logging::warn("gateway address refused, keeping the address", {{"err", *insecure}});
      return;
    }
    if (url->host == url_.host && url->port == url_.port && url->scheme == url_.scheme &&
        url->path == url_.path && url->query == url_.query)
      return;
    url_ = std::move(*url);
    logging::info("gateway address changed", {{"host", url_.host_header()}});
  }

  void dial(const Plan& plan) {
    core_.dialing(plan);
    report_state();
    const auto& session = core_.memory().session;
    const bool to_resume_address = core_.attempt().address == Address::resume && session;
    const Url url = to_resume_address ? session->resume_url : url_;
    const bool tls_missing = url.tls() && !tls_;
    const ConnPtr conn =
        std::make_shared<Connection>(executor_, url, url.tls() && !tls_missing ? tls_.get() : nullptr);
    conn_ = conn;
    if (tls_missing) return fail_dial(conn, "wss needs a TLS context");
    conn->phase = Phase::connect;
    conn->dial_started = Clock::now();
    // The TCP connect limit covers lookup, connect and any proxy tunnel.
    conn->dial = StreamDial::start(
        conn->dialing,
        [conn](const std::string& host, const std::string& port, Resolved done) {
          conn->resolver.async_resolve(host, port, std::move(done));
        },
        url.host, url.port, options_.proxy.for_host(url.host, url.port),
        conn->dial_started + options_.timeouts.tcp_connect,
        beast::bind_front_handler(&Impl::on_connect, shared_from_this(), conn));
  }

  // The step about to start (the phase just set) fails once `limit` runs out.
  void arm_step(const ConnPtr& conn, std::chrono::milliseconds limit) {
    conn->step_timed_out = false;
    conn->step_timer.expires_after(limit);
    conn->step_timer.async_wait([self = shared_from_this(), conn, phase = conn->phase](beast::error_code ec) {
      if (ec || self->stale(conn) || conn->phase != phase) return;
      conn->step_timed_out = true;
      conn->close_socket();
    });
  }

  // A dial step that failed: its limit that ran out says which it was.
  void step_failed(const ConnPtr& conn, beast::error_code ec, const std::string& what, const char* phase,
                   std::chrono::milliseconds limit) {
    if (conn->step_timed_out)
      return fail_dial(conn, std::string(phase) + " timed out after " + describe(limit));
    fail_dial(conn, what + ": " + ec.message());
  }

  void on_connect(const ConnPtr& conn, std::optional<DialFailure> dialled) {
    conn->dial.reset();
    if (stale(conn)) return;
    if (dialled && dialled->timed_out)
      return fail_dial(conn, "TCP connect timed out after " + describe(options_.timeouts.tcp_connect));
    if (dialled) return fail_dial(conn, dialled->error.text);
    if (auto failed = conn->take_socket(executor_)) return fail_dial(conn, *failed);
    if (!conn->tls) return start_ws_handshake(conn);
    if (auto failed = prepare_tls_session(conn->tls->next_layer().native_handle(), conn->url.host))
      return fail_dial(conn, failed->text);
    conn->phase = Phase::tls;
    arm_step(conn, options_.timeouts.tls_handshake);
    conn->tls->next_layer().async_handshake(
        ssl::stream_base::client,
        beast::bind_front_handler(&Impl::on_tls_handshake, shared_from_this(), conn));
  }

  void on_tls_handshake(const ConnPtr& conn, beast::error_code ec) {
    if (stale(conn)) return;
    if (ec)
      return step_failed(conn, ec, "TLS handshake with " + conn->url.host_header(), "TLS handshake",
                         options_.timeouts.tls_handshake);
    start_ws_handshake(conn);
  }

  void start_ws_handshake(const ConnPtr& conn) {
    conn->phase = Phase::upgrade;
    arm_step(conn, options_.timeouts.ws_upgrade);
    const std::string host = conn->url.host_header();
    const std::string target = dial_target(conn->url);
    conn->with_ws([&](auto& ws) {
      ws.read_message_max(options_.timeouts.max_frame_bytes);
      ws.async_handshake(host, target,
                         beast::bind_front_handler(&Impl::on_ws_handshake, shared_from_this(), conn));
    });
  }

  void on_ws_handshake(const ConnPtr& conn, beast::error_code ec) {
    if (stale(conn)) return;
    if (ec)
      return step_failed(conn, ec, "WebSocket upgrade at " + conn->url.host_header(), "WebSocket upgrade",
                         options_.timeouts.ws_upgrade);
    conn->phase = Phase::hello;
    // A connection that never says Hello is a failed dial.
    arm_step(conn, options_.timeouts.hello_wait);
    conn->with_ws([&](auto& ws) {
      // Bounds the closing handshake only: a peer that does not answer a close frame is given
      // close_grace. Beast's own timer, apart from the stream deadline used while dialing.
      websocket::stream_base::timeout limits{};
      limits.handshake_timeout = options_.timeouts.close_grace;
      limits.idle_timeout = websocket::stream_base::none();
      limits.keep_alive_pings = false;
      ws.set_option(limits);
    });
    call_connected();
    read(conn);
  }

  void read(const ConnPtr& conn) {
    conn->with_ws([&](auto& ws) {
      ws.async_read(conn->buffer, recycled(beast::bind_front_handler(&Impl::on_read, shared_from_this(), conn)));
    });
  }

  void on_read(const ConnPtr& conn, beast::error_code ec, std::size_t) {
    if (stale(conn)) return;
    if (ec) return on_read_error(conn, ec);
    bool binary = false;
    conn->with_ws([&](auto& ws) { binary = ws.got_binary(); });
    const auto data = conn->buffer.cdata();
    handle_frame(conn, std::string_view(static_cast<const char*>(data.data()), data.size()), binary);
    conn->buffer.consume(conn->buffer.size());
    if (conn->buffer.capacity() > kFrameBufferKeepBytes) conn->buffer.shrink_to_fit();
    if (!stale(conn)) read(conn);
  }

  void on_read_error(const ConnPtr& conn, beast::error_code ec) {
    if (conn->close_cause) return end_connection(conn, *conn->close_cause, "");
    // Once Discord's close frame was read, its code decides, whatever the teardown after it
    // reported (a reset, a socket no longer connected): Beast keeps it in reason().
    websocket::close_reason reason;
    conn->with_ws([&](auto& ws) { reason = ws.reason(); });
    if (reason.code != websocket::close_code::none) {
      return end_connection(conn, Disconnect{DisconnectKind::closed, reason.code},
                            std::string(reason.reason.data(), reason.reason.size()));
    }
    if (conn->phase == Phase::closing)
      return end_connection(conn, Disconnect{DisconnectKind::dropped}, "closed");
    if (conn->phase == Phase::hello) {
      if (conn->step_timed_out)
        return fail_dial(conn, "Hello timed out after " + describe(options_.timeouts.hello_wait));
      return fail_dial(conn, "connection lost before Hello: " + ec.message());
    }
    end_connection(conn, Disconnect{DisconnectKind::dropped}, ec.message());
  }

  // A frame that does not inflate or decode is skipped; it never ends the session.
  void handle_frame(const ConnPtr& conn, std::string_view frame, bool binary) {
    std::string_view text = frame;
    if (binary) {
      if (auto failed = conn->inflater.inflate(frame, options_.timeouts.max_frame_bytes, conn->inflated)) {
        logging::warn("gateway frame skipped", {{"err", *failed}});
        return;
      }
      text = conn->inflated;
    }
    auto message = decode_payload(text);
    if (binary && conn->inflated.capacity() > kFrameBufferKeepBytes) std::string().swap(conn->inflated);
    if (!message) {
      logging::warn("gateway frame skipped", {{"err", message.error()}});
      return;
    }
    std::visit([&](auto& m) { on_message(conn, std::move(m)); }, message.value());
  }

  void on_message(const ConnPtr& conn, Hello&& hello) {
    if (conn->phase != Phase::hello) return;
    conn->phase = Phase::open;
    conn->step_timer.cancel();
    conn->heartbeat_interval = hello.heartbeat_interval;
    metrics::set(metrics::counters().heartbeat_interval_ms, conn->heartbeat_interval.count());
    conn->ack_outstanding = false;
    conn->beat_slot = Clock::now() + first_beat_delay(conn->heartbeat_interval, random01());
    conn->heartbeat_timer.expires_at(conn->beat_slot);
    conn->heartbeat_timer.async_wait(
        beast::bind_front_handler(&Impl::on_heartbeat_timer, shared_from_this(), conn));

    const Handshake handshake = core_.hello();
    report_state();
    if (handshake == Handshake::resume) {
      const auto& memory = core_.memory();
      metrics::add(metrics::counters().gateway_resumes);
      return send(conn, resume_payload(options_.token, memory.session->id, memory.seq), false);
    }
    const auto wait =
        identify_delay(core_.last_identify(), Clock::now(), options_.timeouts.identify_min_interval);
    conn->identify_timer.expires_after(wait);
    conn->identify_timer.async_wait(
        beast::bind_front_handler(&Impl::on_identify_timer, shared_from_this(), conn));
  }

  void on_message(const ConnPtr& conn, HeartbeatAck&&) {
    auto& c = metrics::counters();
    if (conn->ack_outstanding && conn->beat_sent) {
      metrics::set(c.heartbeat_rtt_us,
                   std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *conn->beat_sent).count());
    }
    metrics::add(c.heartbeat_acks);
    metrics::stamp(c.heartbeat_last_ack_steady_ms);
    conn->ack_outstanding = false;
    core_.heartbeat_acked();
  }

  void on_message(const ConnPtr& conn, HeartbeatRequest&&) {
    // Discord asks for a beat now (gateway.md, Heartbeat Requests).
    send(conn, heartbeat_payload(core_.memory().seq), true);
  }

  void on_message(const ConnPtr& conn, Reconnect&&) {
    begin_close(conn, kResumableCloseCode, Disconnect{DisconnectKind::reconnect_requested});
  }

  void on_message(const ConnPtr& conn, InvalidSession&& invalid) {
    begin_close(conn, kResumableCloseCode, Disconnect{DisconnectKind::invalid_session, 0, invalid.resumable});
  }

  void on_message(const ConnPtr&, UnknownOpcode&& unknown) {
    logging::debug("gateway opcode ignored", {{"op", unknown.op}});
  }

  void on_message(const ConnPtr& conn, Dispatch&& dispatch) {
    if (conn->phase != Phase::open) return;
    if (dispatch.seq && !core_.sequence(*dispatch.seq)) {
      logging::debug("gateway dispatch already seen", {{"seq", *dispatch.seq}, {"event", dispatch.name}});
      return;
    }
    if (auto* ready = std::get_if<Ready>(&dispatch.data)) {
      Url resume_url = url_;
      if (ready->resume_gateway_url) {
        auto parsed = resume_url_from(*ready->resume_gateway_url);
        if (parsed) {
          resume_url = std::move(parsed.value());
        } else {
          logging::warn("gateway resume address refused", {{"err", parsed.error()}});
        }
      }
      core_.ready(std::move(ready->session_id), std::move(resume_url));
      // Routine: the start-up log already ends with the bot's own success line.
      logging::debug("gateway session ready");
      report_state();
    } else if (std::holds_alternative<Resumed>(dispatch.data)) {
      core_.resumed();
      logging::info("gateway session resumed");
      report_state();
    } else if (auto* interaction = std::get_if<InteractionCreate>(&dispatch.data)) {
      if (!interaction->event) {
        logging::warn("interaction skipped", {{"err", interaction->event.error()}});
        return;
      }
      InteractionEvent& event = interaction->event.value();
      if (std::holds_alternative<std::monostate>(event) || !handlers_.on_interaction) return;
      call_handler([&] { handlers_.on_interaction(std::move(event)); });
    }
  }

  void on_identify_timer(const ConnPtr& conn, beast::error_code ec) {
    if (ec || stale(conn) || conn->phase != Phase::open) return;
    core_.identify_sent(Clock::now());
    metrics::add(metrics::counters().gateway_identifies);
    report_starts_metrics();
    send(conn, identify_payload(IdentifyParams{options_.token, options_.intents, options_.client_name}),
         false);
  }

  void on_heartbeat_timer(const ConnPtr& conn, beast::error_code ec) {
    if (ec || stale(conn) || conn->phase != Phase::open) return;
    const auto now = Clock::now();
    const HeartbeatStep step =
        heartbeat_step(conn->ack_outstanding, conn->beat_sent, conn->beat_slot, now, conn->heartbeat_interval);
    if (step.action == HeartbeatAction::overdue) check_delivery(conn, conn->reads_at_beat);
    if (step.action != HeartbeatAction::wait) {
      if (!conn->ack_outstanding) conn->unacked_since = now;
      conn->ack_outstanding = true;
      conn->beat_sent = now;
      conn->beat_slot = step.next;
      conn->reads_at_beat = conn->reads().reads_done;
      send(conn, heartbeat_payload(core_.memory().seq), true);
    }
    conn->heartbeat_timer.expires_at(step.next);
    conn->heartbeat_timer.async_wait(
        beast::bind_front_handler(&Impl::on_heartbeat_timer, shared_from_this(), conn));
  }

  // The last beat's ACK is overdue. A zombie is a connection that delivered nothing since that
  // beat; one that did may hold the ACK behind what it delivered (a backlog of frames in the
  // kernel, the TLS engine, Beast's buffer, or still on Discord's side of the connection), and
  // the beats go on by the schedule. A read that completed before now may not have run its
  // handler yet: the check runs after it.
  void check_delivery(const ConnPtr& conn, std::uint64_t reads_at_beat) {
    asio::post(executor_, [self = shared_from_this(), conn, reads_at_beat] {
      if (self->stale(conn) || conn->phase != Phase::open || !conn->ack_outstanding) return;
      const ReadWatch& reads = conn->reads();
      // Not reading: the layers above the socket hold input not taken in yet.
      const bool delivered = reads.reads_done != reads_at_beat || !reads.reading || kernel_holds_input(*conn);
      const auto backlog_max =
          std::max<Clock::duration>(3 * conn->heartbeat_interval, self->options_.timeouts.ack_backlog_max);
      const bool held_too_long = conn->unacked_since && Clock::now() - *conn->unacked_since >= backlog_max;
      if (!delivered || held_too_long) self->begin_close(conn, kResumableCloseCode, Disconnect{DisconnectKind::zombie});
    });
  }

  static bool kernel_holds_input(Connection& conn) {
    beast::error_code ec;
    return conn.socket().available(ec) > 0 && !ec;
  }

  // ---- writes: one async_write at a time; heartbeats go first ----

  void send(const ConnPtr& conn, std::string payload, bool urgent) {
    if (conn->phase != Phase::open) return;
    if (urgent) {
      conn->queue.push_front(std::move(payload));
    } else {
      conn->queue.push_back(std::move(payload));
    }
    if (!conn->writing) write_next(conn);
  }

  void write_next(const ConnPtr& conn) {
    if (conn->queue.empty() || conn->phase != Phase::open) return;
    conn->in_flight = std::move(conn->queue.front());
    conn->queue.pop_front();
    conn->writing = true;
    conn->with_ws([&](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(conn->in_flight),
                     recycled(beast::bind_front_handler(&Impl::on_write, shared_from_this(), conn)));
    });
  }

  void on_write(const ConnPtr& conn, beast::error_code ec, std::size_t) {
    conn->writing = false;
    if (stale(conn)) return;
    if (ec) {
      // The pending read notices the broken connection and ends it.
      conn->close_socket();
      return;
    }
    write_next(conn);
  }

  // ---- endings ----

  // The client ends the connection: the close frame gets close_grace to go out (and to be
  // answered); then the TCP connection is shut whatever the peer does. A dead peer behind a
  // live NAT answers nothing, and the session must not wait for it.
  void begin_close(const ConnPtr& conn, std::uint16_t code, std::optional<Disconnect> cause) {
    if (conn->phase != Phase::open && conn->phase != Phase::hello) return;
    conn->phase = Phase::closing;
    conn->close_cause = cause;
    conn->queue.clear();
    conn->heartbeat_timer.cancel();
    conn->identify_timer.cancel();
    conn->grace_timer.expires_after(options_.timeouts.close_grace);
    conn->grace_timer.async_wait([self = shared_from_this(), conn](beast::error_code ec) {
      if (ec || self->stale(conn)) return;
      self->end_connection(conn, conn->close_cause.value_or(Disconnect{DisconnectKind::dropped}),
                           "close timed out");
    });
    conn->with_ws([&](auto& ws) {
      ws.async_close(websocket::close_reason(code),
                     beast::bind_front_handler(&Impl::on_close, shared_from_this(), conn));
    });
  }

  void on_close(const ConnPtr& conn, beast::error_code ec) {
    if (stale(conn)) return;
    // Answered, or failed: either way nothing more will come on this connection.
    end_connection(conn, conn->close_cause.value_or(Disconnect{DisconnectKind::dropped}),
                   ec ? ec.message() : "");
  }

  void fail_dial(const ConnPtr& conn, const std::string& why) {
    end_connection(conn, Disconnect{DisconnectKind::dial_failed}, why);
  }

  // The one place a connection ends: decides what comes next, logs it and schedules it.
  void end_connection(const ConnPtr& conn, const Disconnect& what, const std::string& detail) {
    if (conn->phase == Phase::ended) return;
    conn->phase = Phase::ended;
    if (conn->dial) conn->dial->cancel();
    conn->heartbeat_timer.cancel();
    conn->identify_timer.cancel();
    conn->grace_timer.cancel();
    conn->resolver.cancel();
    conn->step_timer.cancel();
    conn->close_socket();
    if (conn == conn_) conn_.reset();
    if (stopped_) return;

    metrics::gateway_reconnect(reconnect_cause(what.kind));
    const Plan plan = core_.disconnected(what);
    const std::string retry_in = describe(plan.wait);
    switch (what.kind) {
      case DisconnectKind::dial_failed:
        logging::warn("gateway dial failed", {{"err", detail}, {"retry_in", retry_in}});
        break;
      case DisconnectKind::dropped:
        logging::warn("gateway connection lost", {{"err", detail}, {"retry_in", retry_in}});
        break;
      case DisconnectKind::closed:
        if (plan.give_up) {
          logging::error("gateway close received", {{"code", what.close_code}, {"reason", detail}});
        } else {
          logging::warn("gateway close received",
                        {{"code", what.close_code}, {"reason", detail}, {"retry_in", retry_in}});
        }
        break;
      case DisconnectKind::zombie:
        logging::warn("gateway heartbeat not acknowledged", {{"retry_in", retry_in}});
        break;
      case DisconnectKind::reconnect_requested:
        logging::info("gateway reconnect requested", {{"retry_in", retry_in}});
        break;
      case DisconnectKind::invalid_session:
        logging::info("gateway session invalidated", {{"resumable", what.resumable}, {"retry_in", retry_in}});
        break;
    }
    report_plan(plan, what.close_code, detail);
    if (plan.give_up) return;
    schedule(plan);
  }

  // Constant after construction.
  Executor executor_;
  std::shared_ptr<ssl::context> tls_;
  const GatewayOptions options_;
  const GatewayHandlers handlers_;

  // On the io thread only.
  std::function<void()> connected_;
  std::mt19937_64 rng_;
  SessionCore core_;
  Plan plan_;
  ConnPtr conn_;
  Url url_;  // the GET /gateway address, refreshed after failed dials
  bool refresh_pending_ = false;
  std::optional<IdentifyWait> reported_wait_;
  asio::steady_timer retry_timer_;
  bool started_ = false;
  bool stopped_ = false;
  bool connected_called_ = false;

  // Written on the io thread by report_state only; read from any thread.
  std::atomic<SessionState> reported_state_{SessionState::disconnected};

  // Guarded by handler_mu_. Recursive: the owner may destroy the session from a handler.
  std::recursive_mutex handler_mu_;
  bool detached_ = false;
};

GatewaySession::GatewaySession(asio::io_context& io, std::shared_ptr<ssl::context> tls,
                               GatewayOptions options, GatewayHandlers handlers)
    : impl_(std::make_shared<Impl>(io, std::move(tls), std::move(options), std::move(handlers))) {}

GatewaySession::~GatewaySession() {
  impl_->detach();
  impl_->stop();
}

void GatewaySession::start(std::function<void()> connected) { impl_->start(std::move(connected)); }

void GatewaySession::stop() { impl_->stop(); }

bool GatewaySession::fatally_closed() const { return impl_->fatally_closed(); }

}  // namespace discord
