#include "discord/gateway.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <random>

#include "discord/inflate.h"
#include "discord/payloads.h"
#include "discord/session_state.h"
#include "discord/tls.h"
#include "log.h"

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

}  // namespace

class GatewaySession::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  using Clock = std::chrono::steady_clock;

  Impl(asio::io_context& io, std::shared_ptr<ssl::context> tls, GatewayOptions options,
       DispatchHandler on_dispatch)
      : strand_(asio::make_strand(io)),
        tls_(std::move(tls)),
        options_(std::move(options)),
        on_dispatch_(std::move(on_dispatch)),
        rng_(std::random_device{}()),
        core_(SessionLimits::from(options_.timeouts), [this] { return random01(); }),
        retry_timer_(strand_),
        dial_timer_(strand_),
        heartbeat_timer_(strand_),
        identify_timer_(strand_) {}

  void start(std::function<void()> connected) {
    asio::post(strand_, [self = shared_from_this(), connected = std::move(connected)]() mutable {
      if (self->started_ || self->stopped_) return;
      self->started_ = true;
      self->connected_ = std::move(connected);
      self->schedule(self->core_.first_plan());
    });
  }

  void stop() {
    asio::post(strand_, [self = shared_from_this()] { self->do_stop(); });
  }

  // After this returns no callback runs again; one already running has finished.
  void detach() {
    std::lock_guard lock(callback_mu_);
    detached_ = true;
  }

  bool fatally_closed() const { return fatal_.load(); }

 private:
  // One WebSocket connection: its stream, buffer, address and per-connection protocol state.
  // Handlers hold it by shared_ptr, so a stream outlives every operation pending on it; a
  // handler whose connection is no longer `conn_` is stale and returns at once.
  struct Connection {
    Connection(const Strand& strand, Url address, ssl::context* tls_ctx)
        : resolver(strand), url(std::move(address)) {
      if (tls_ctx != nullptr) {
        tls = std::make_unique<TlsWs>(strand, *tls_ctx);
      } else {
        plain = std::make_unique<PlainWs>(strand);
      }
    }

    template <class F>
    void with_ws(F&& f) {
      if (tls) {
        f(*tls);
      } else {
        f(*plain);
      }
    }
    beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }

    tcp::resolver resolver;
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> tls;
    Url url;
    beast::flat_buffer buffer;
    Inflater inflater;  // fresh per connection
    std::string inflated;

    std::deque<std::string> queue;  // payloads waiting for the one write in flight
    std::string in_flight;
    bool writing = false;

    bool upgraded = false;
    bool hello = false;
    bool closing = false;  // a close frame was started by the client
    bool ended = false;
    std::optional<Disconnect> close_cause;  // why the client closed it
    std::chrono::milliseconds heartbeat_interval{0};
    bool ack_outstanding = false;
  };
  using ConnPtr = std::shared_ptr<Connection>;

  double random01() {
    if (options_.random) return options_.random();
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  }

  template <class F>
  void callback(F&& f) {
    std::lock_guard lock(callback_mu_);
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

  bool stale(const ConnPtr& conn) const { return conn != conn_ || conn->ended; }

  // ---- everything below runs on strand_ ----

  void do_stop() {
    if (stopped_) return;
    stopped_ = true;
    core_.stopped();
    retry_timer_.cancel();
    if (!conn_) return;
    const ConnPtr conn = conn_;  // end_connection resets conn_
    if (conn->upgraded && !conn->closing) {
      begin_close(conn, websocket::close_code::normal, std::nullopt);
    } else if (!conn->closing) {
      end_connection(conn, Disconnect{DisconnectKind::dropped}, "stopped");
    }
  }

  void schedule(const Plan& plan) {
    plan_ = plan;
    retry_timer_.expires_after(plan.wait);
    retry_timer_.async_wait(beast::bind_front_handler(&Impl::on_retry_timer, shared_from_this()));
  }

  void on_retry_timer(beast::error_code ec) {
    if (ec || stopped_) return;
    dial(plan_);
  }

  void dial(const Plan& plan) {
    core_.dialing(plan);
    const auto& session = core_.memory().session;
    const bool to_resume_address = core_.attempt().address == Address::resume && session;
    const Url url = to_resume_address ? session->resume_url : options_.url;
    const bool tls_missing = url.tls() && !tls_;
    const ConnPtr conn =
        std::make_shared<Connection>(strand_, url, url.tls() && !tls_missing ? tls_.get() : nullptr);
    conn_ = conn;
    if (tls_missing) return fail_dial(conn, "wss needs a TLS context");
    arm_dial_timer(conn, options_.timeouts.tcp_connect, "TCP connect");
    conn->resolver.async_resolve(url.host, url.port,
                                 beast::bind_front_handler(&Impl::on_resolve, shared_from_this(), conn));
  }

  // One deadline per dial phase; a phase that runs out fails the dial.
  void arm_dial_timer(const ConnPtr& conn, std::chrono::milliseconds limit, const char* phase) {
    dial_timer_.expires_after(limit);
    dial_timer_.async_wait([self = shared_from_this(), conn, limit, phase](beast::error_code ec) {
      if (ec || self->stale(conn)) return;
      self->fail_dial(conn, std::string(phase) + " timed out after " + describe(limit));
    });
  }

  void on_resolve(const ConnPtr& conn, beast::error_code ec, const tcp::resolver::results_type& results) {
    if (stale(conn)) return;
    if (ec) return fail_dial(conn, "resolve " + conn->url.host + ": " + ec.message());
    conn->tcp().async_connect(results,
                              beast::bind_front_handler(&Impl::on_connect, shared_from_this(), conn));
  }

  void on_connect(const ConnPtr& conn, beast::error_code ec, const tcp::endpoint&) {
    if (stale(conn)) return;
    if (ec) return fail_dial(conn, "connect " + conn->url.host_header() + ": " + ec.message());
    if (!conn->tls) return start_ws_handshake(conn);
    if (auto failed = prepare_tls_session(conn->tls->next_layer().native_handle(), conn->url.host))
      return fail_dial(conn, failed->text);
    arm_dial_timer(conn, options_.timeouts.tls_handshake, "TLS handshake");
    conn->tls->next_layer().async_handshake(
        ssl::stream_base::client,
        beast::bind_front_handler(&Impl::on_tls_handshake, shared_from_this(), conn));
  }

  void on_tls_handshake(const ConnPtr& conn, beast::error_code ec) {
    if (stale(conn)) return;
    if (ec) return fail_dial(conn, "TLS handshake with " + conn->url.host_header() + ": " + ec.message());
    start_ws_handshake(conn);
  }

  void start_ws_handshake(const ConnPtr& conn) {
    arm_dial_timer(conn, options_.timeouts.ws_upgrade, "WebSocket upgrade");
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
    if (ec) return fail_dial(conn, "WebSocket upgrade at " + conn->url.host_header() + ": " + ec.message());
    conn->upgraded = true;
    conn->with_ws([&](auto& ws) {
      // Bounds the closing handshake; the opening one is under the dial deadline.
      websocket::stream_base::timeout limits{};
      limits.handshake_timeout = options_.timeouts.ws_upgrade;
      limits.idle_timeout = websocket::stream_base::none();
      limits.keep_alive_pings = false;
      ws.set_option(limits);
    });
    if (!connected_called_) {
      connected_called_ = true;
      auto connected = std::move(connected_);
      if (connected) callback([&] { connected(); });
    }
    // A connection that never says Hello is a failed dial.
    arm_dial_timer(conn, options_.timeouts.hello_wait, "Hello");
    read(conn);
  }

  void read(const ConnPtr& conn) {
    conn->with_ws([&](auto& ws) {
      ws.async_read(conn->buffer, beast::bind_front_handler(&Impl::on_read, shared_from_this(), conn));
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
    if (!stale(conn)) read(conn);
  }

  void on_read_error(const ConnPtr& conn, beast::error_code ec) {
    if (conn->close_cause) return end_connection(conn, *conn->close_cause, "");
    if (conn->closing) return end_connection(conn, Disconnect{DisconnectKind::dropped}, "closed");
    if (ec == websocket::error::closed) {
      websocket::close_reason reason;
      conn->with_ws([&](auto& ws) { reason = ws.reason(); });
      return end_connection(conn, Disconnect{DisconnectKind::closed, reason.code},
                            std::string(reason.reason.data(), reason.reason.size()));
    }
    if (!conn->hello) return fail_dial(conn, "connection lost before Hello: " + ec.message());
    end_connection(conn, Disconnect{DisconnectKind::dropped}, ec.message());
  }

  // A frame that does not inflate or parse is skipped; it never ends the session.
  void handle_frame(const ConnPtr& conn, std::string_view frame, bool binary) {
    std::string_view text = frame;
    if (binary) {
      if (auto failed = conn->inflater.inflate(frame, options_.timeouts.max_frame_bytes, conn->inflated)) {
        logging::warn("gateway frame skipped", {{"err", *failed}});
        return;
      }
      text = conn->inflated;
    }
    auto payload = decode_payload(text);
    if (!payload) {
      logging::warn("gateway frame skipped", {{"err", payload.error()}});
      return;
    }
    handle_payload(conn, std::move(payload.value()));
  }

  void handle_payload(const ConnPtr& conn, GatewayPayload&& p) {
    switch (static_cast<Opcode>(p.op)) {
      case Opcode::hello:
        return on_hello(conn, p);
      case Opcode::heartbeat_ack:
        conn->ack_outstanding = false;
        return;
      case Opcode::heartbeat:
        // Discord asks for a beat now (gateway.md, Heartbeat Requests).
        return send(conn, heartbeat_payload(core_.memory().seq), true);
      case Opcode::dispatch:
        return on_dispatch_payload(conn, std::move(p));
      case Opcode::reconnect:
        return begin_close(conn, kResumableCloseCode, Disconnect{DisconnectKind::reconnect_requested});
      case Opcode::invalid_session:
        return begin_close(
            conn, kResumableCloseCode,
            Disconnect{DisconnectKind::invalid_session, 0, p.d.is_boolean() && p.d.get<bool>()});
      default:
        logging::debug("gateway opcode ignored", {{"op", p.op}});
        return;
    }
  }

  void on_hello(const ConnPtr& conn, const GatewayPayload& p) {
    if (conn->hello || conn->closing) return;
    conn->hello = true;
    dial_timer_.cancel();
    conn->heartbeat_interval = std::chrono::milliseconds(p.d["heartbeat_interval"].get<std::int64_t>());
    conn->ack_outstanding = false;
    heartbeat_timer_.expires_after(first_beat_delay(conn->heartbeat_interval, random01()));
    heartbeat_timer_.async_wait(
        beast::bind_front_handler(&Impl::on_heartbeat_timer, shared_from_this(), conn));

    if (core_.hello() == Handshake::resume) {
      const auto& memory = core_.memory();
      return send(conn, resume_payload(options_.token, memory.session->id, memory.seq), false);
    }
    const auto wait =
        identify_delay(core_.last_identify(), Clock::now(), options_.timeouts.identify_min_interval);
    identify_timer_.expires_after(wait);
    identify_timer_.async_wait(beast::bind_front_handler(&Impl::on_identify_timer, shared_from_this(), conn));
  }

  void on_identify_timer(const ConnPtr& conn, beast::error_code ec) {
    if (ec || stale(conn) || conn->closing) return;
    core_.identify_sent(Clock::now());
    send(conn, identify_payload(IdentifyParams{options_.token, options_.intents, options_.client_name}),
         false);
  }

  void on_heartbeat_timer(const ConnPtr& conn, beast::error_code ec) {
    if (ec || stale(conn) || conn->closing) return;
    if (heartbeat_due(conn->ack_outstanding) == HeartbeatAction::zombie) {
      return begin_close(conn, kResumableCloseCode, Disconnect{DisconnectKind::zombie});
    }
    conn->ack_outstanding = true;
    send(conn, heartbeat_payload(core_.memory().seq), true);
    heartbeat_timer_.expires_at(heartbeat_timer_.expiry() + conn->heartbeat_interval);
    heartbeat_timer_.async_wait(
        beast::bind_front_handler(&Impl::on_heartbeat_timer, shared_from_this(), conn));
  }

  void on_dispatch_payload(const ConnPtr& conn, GatewayPayload&& p) {
    if (p.s && !core_.sequence(*p.s)) {
      logging::debug("gateway dispatch already seen", {{"seq", *p.s}, {"event", p.t}});
      return;
    }
    if (p.t == "READY") {
      const auto id = p.d.find("session_id");
      if (id == p.d.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
        logging::warn("gateway frame skipped", {{"err", "READY has no session_id"}});
        return;
      }
      Url resume_url = options_.url;
      const auto url_it = p.d.find("resume_gateway_url");
      if (url_it != p.d.end() && url_it->is_string()) {
        auto parsed = resume_url_from(url_it->get<std::string>());
        if (parsed) {
          resume_url = std::move(parsed.value());
        } else {
          logging::warn("gateway resume address refused", {{"err", parsed.error()}});
        }
      }
      core_.ready(id->get<std::string>(), std::move(resume_url));
      // Routine: the start-up log already ends with the bot's own success line.
      logging::debug("gateway session ready");
    } else if (p.t == "RESUMED") {
      core_.resumed();
      logging::info("gateway session resumed");
    }
    (void)conn;
    const std::int64_t seq = p.s.value_or(core_.memory().seq.value_or(0));
    callback([&] { on_dispatch_(p.t, seq, std::move(p.d)); });
  }

  // ---- writes: one async_write at a time; heartbeats go first ----

  void send(const ConnPtr& conn, std::string payload, bool urgent) {
    if (conn->closing || conn->ended) return;
    if (urgent) {
      conn->queue.push_front(std::move(payload));
    } else {
      conn->queue.push_back(std::move(payload));
    }
    if (!conn->writing) write_next(conn);
  }

  void write_next(const ConnPtr& conn) {
    if (conn->queue.empty() || conn->closing) return;
    conn->in_flight = std::move(conn->queue.front());
    conn->queue.pop_front();
    conn->writing = true;
    conn->with_ws([&](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(conn->in_flight),
                     beast::bind_front_handler(&Impl::on_write, shared_from_this(), conn));
    });
  }

  void on_write(const ConnPtr& conn, beast::error_code ec, std::size_t) {
    conn->writing = false;
    if (stale(conn)) return;
    if (ec) {
      // The pending read notices the broken connection and ends it.
      conn->tcp().close();
      return;
    }
    write_next(conn);
  }

  // ---- endings ----

  void begin_close(const ConnPtr& conn, std::uint16_t code, std::optional<Disconnect> cause) {
    if (conn->closing || conn->ended) return;
    conn->closing = true;
    conn->close_cause = cause;
    conn->queue.clear();
    heartbeat_timer_.cancel();
    identify_timer_.cancel();
    // The close frame is bounded by the stream's handshake timeout; this bounds the whole
    // closing handshake, including a peer that never answers it.
    arm_close_timer(conn);
    conn->with_ws([&](auto& ws) {
      ws.async_close(websocket::close_reason(code),
                     beast::bind_front_handler(&Impl::on_close, shared_from_this(), conn));
    });
  }

  void arm_close_timer(const ConnPtr& conn) {
    dial_timer_.expires_after(options_.timeouts.ws_upgrade);
    dial_timer_.async_wait([self = shared_from_this(), conn](beast::error_code ec) {
      if (ec || self->stale(conn)) return;
      self->end_connection(conn, conn->close_cause.value_or(Disconnect{DisconnectKind::dropped}),
                           "close timed out");
    });
  }

  void on_close(const ConnPtr& conn, beast::error_code ec) {
    if (stale(conn)) return;
    // Sent: the pending read ends with the peer's answer. Not sent: nothing more will come.
    if (ec)
      end_connection(conn, conn->close_cause.value_or(Disconnect{DisconnectKind::dropped}), ec.message());
  }

  void fail_dial(const ConnPtr& conn, const std::string& why) {
    end_connection(conn, Disconnect{DisconnectKind::dial_failed}, why);
  }

  // The one place a connection ends: decides what comes next, logs it and schedules it.
  void end_connection(const ConnPtr& conn, const Disconnect& what, const std::string& detail) {
    if (conn->ended) return;
    conn->ended = true;
    dial_timer_.cancel();
    heartbeat_timer_.cancel();
    identify_timer_.cancel();
    conn->resolver.cancel();
    conn->tcp().close();
    if (conn == conn_) conn_.reset();
    if (stopped_) return;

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
    if (plan.give_up) {
      fatal_ = true;
      return;
    }
    schedule(plan);
  }

  Strand strand_;
  std::shared_ptr<ssl::context> tls_;
  GatewayOptions options_;
  DispatchHandler on_dispatch_;
  std::function<void()> connected_;
  std::mt19937_64 rng_;
  SessionCore core_;
  Plan plan_;
  ConnPtr conn_;
  asio::steady_timer retry_timer_;
  asio::steady_timer dial_timer_;  // the current dial phase, or the closing handshake
  asio::steady_timer heartbeat_timer_;
  asio::steady_timer identify_timer_;
  bool started_ = false;
  bool stopped_ = false;
  bool connected_called_ = false;
  std::atomic<bool> fatal_{false};

  std::recursive_mutex callback_mu_;  // recursive: the owner may destroy the session from a callback
  bool detached_ = false;
};

GatewaySession::GatewaySession(asio::io_context& io, std::shared_ptr<ssl::context> tls,
                               GatewayOptions options, DispatchHandler on_dispatch)
    : impl_(std::make_shared<Impl>(io, std::move(tls), std::move(options), std::move(on_dispatch))) {}

GatewaySession::~GatewaySession() {
  impl_->detach();
  impl_->stop();
}

void GatewaySession::start(std::function<void()> connected) { impl_->start(std::move(connected)); }

void GatewaySession::stop() { impl_->stop(); }

bool GatewaySession::fatally_closed() const { return impl_->fatally_closed(); }

}  // namespace discord
