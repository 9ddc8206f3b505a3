#include "ops/http_endpoint.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <list>
#include <optional>
#include <thread>

#include "discord/threads.h"
#include "log.h"
#include "metrics.h"

namespace ops {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Connections waiting to be accepted; the kernel's default (SOMAXCONN) is 4,096, which would let
// a flood queue far more than the endpoint ever serves.
constexpr int kBacklog = 64;
// After a failed accept (out of descriptors, say) the next is tried after this pause, so the
// loop never spins.
constexpr std::chrono::milliseconds kAcceptRetry{100};

using Clock = std::chrono::steady_clock;

// A handler that threw (out of memory, say) on the endpoint's thread. Never throws itself: the
// log line needs memory too.
void report_failure(const char* err) noexcept {
  try {
    logging::error("metrics endpoint handler failed", {{"err", err}});
  } catch (...) {
  }
}

}  // namespace

class HttpEndpoint::Impl {
 public:
  Impl(Handler handler, EndpointLimits limits) : handler_(std::move(handler)), limits_(limits) {}

  // The thread must be joined before any member goes, since callbacks use this object through
  // plain pointers and references. It isn't joinable when listen failed and run was not called.
  ~Impl() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bot::Status listen(const ListenAddress& address) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address.host, ec);
    // An IPv6 host is bracketed to set its colons apart from the port's: ::1 with port 9100 reads
    // [::1]:9100.
    const std::string where = address.host.find(':') == std::string::npos
                                  ? address.host + ":" + std::to_string(address.port)
                                  : "[" + address.host + "]:" + std::to_string(address.port);
    // Reads `ec` by reference, so it has to be called before another step overwrites the error.
    const auto fail = [&](const char* step) {
      return bot::Error{std::string("cannot ") + step + " " + where + ": " + ec.message()};
    };
    if (ec) return fail("parse");
    const tcp::endpoint endpoint(ip, address.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return fail("open a socket for");
    // Has to precede bind: it lets a restarted process take the port while old connections still
    // sit in TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return fail("set up");
    acceptor_.bind(endpoint, ec);
    if (ec) return fail("bind");
    acceptor_.listen(kBacklog, ec);
    if (ec) return fail("listen on");
    // Asked from the socket because with port 0 the system picks the number.
    port_ = acceptor_.local_endpoint(ec).port();
    return std::nullopt;
  }

  void run() {
    accept();
    thread_ = std::thread([this] {
      discord::leave_termination_signals_to_main();
      serve();
    });
  }

  std::uint16_t port() const { return port_; }

  class Connection;

 private:
  void accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
  void admit(tcp::socket socket);
  Connection* victim() const;

  // Runs the io context until the destructor stops it. A handler that throws costs what it was
  // doing (a connection, one accept), never the thread: the loop logs it, makes sure a next
  // connection is still accepted, and runs on.
  void serve() {
    const auto work = asio::make_work_guard(io_);
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        report_failure(e.what());
      } catch (...) {
        report_failure("unknown exception");
      }
      while (!accepting_ && !io_.stopped()) {
        try {
          accept();
        } catch (...) {
          std::this_thread::sleep_for(kAcceptRetry);
        }
      }
    }
  }

  // Constant after construction.
  const Handler handler_;
  const EndpointLimits limits_;

  // Io thread only. Declared before io_ so that connections destroyed with it still find them.
  std::list<Connection*> live_;  // the connections that hold a place, oldest first
  bool accepting_ = false;       // an accept, or the pause before the next, is pending
  // Declared before the acceptor and the timer, which are built on it and must be destroyed first.
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  asio::steady_timer retry_{io_};
  std::uint16_t port_ = 0;  // set by listen, before the thread starts
  std::thread thread_;
};

// One client connection: read a request head within the read deadline, answer within the write
// deadline, again while the client keeps the connection alive and its life allows.
class HttpEndpoint::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What a connection is doing, for the choice of one to close at the bound.
  enum class State { waiting, idle, answering };  // for its first request; for a next; on one

  Connection(tcp::socket socket, Impl& owner)
      : owner_(owner),
        stream_(std::move(socket)),
        buffer_(owner.limits_.max_head_bytes),
        opened_(Clock::now()),
        since_(opened_) {
    place_ = owner_.live_.insert(owner_.live_.end(), this);
    metrics::add(metrics::counters().ops_connections_open, 1);
  }
  ~Connection() {
    leave();
    metrics::add(metrics::counters().ops_connections_open, -1);
  }

  void read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(owner_.limits_.max_head_bytes));
    parser_->body_limit(0);
    stream_.expires_after(owner_.limits_.read_deadline);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Connection::on_read, shared_from_this()));
    state_ = served_ == 0 ? State::waiting : State::idle;
    since_ = Clock::now();
  }

  State state() const { return state_; }
  Clock::time_point since() const { return since_; }

  // Closed to make room for a newer connection: its place is free at once, and the read it
  // was waiting on ends with operation_aborted.
  void evict() {
    leave();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    metrics::add(metrics::counters().ops_connections_evicted);
  }

 private:
  void leave() {
    if (place_ == owner_.live_.end()) return;
    owner_.live_.erase(place_);
    place_ = owner_.live_.end();
  }

  void on_read(beast::error_code ec, std::size_t) {
    // Evicted (a request that came just before is not served on the closed socket).
    if (ec == asio::error::operation_aborted || place_ == owner_.live_.end()) return;
    if (ec == http::error::end_of_stream) return close();
    if (ec == beast::error::timeout || ec == asio::error::eof || ec == asio::error::connection_reset) {
      if (ec == beast::error::timeout || buffer_.size() > 0) count_dropped();
      return;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return answer_and_close(431, "request head too large\n");
    if (ec) return answer_and_close(400, "bad request\n");

    ++served_;
    const auto& request = parser_->get();
    const bool head = request.method() == http::verb::head;
    Reply reply;
    bool allow = false;
    if (request.method() == http::verb::get || head) {
      // A handler that throws (out of memory, say) costs this answer, never the io thread.
      try {
        reply = owner_.handler_(request.target());
      } catch (...) {
        reply = {500, "text/plain; charset=utf-8", "internal error\n"};
      }
    } else {
      reply = {405, "text/plain; charset=utf-8", "method not allowed\n"};
      allow = true;
    }
    response_ = {};
    response_.version(request.version());
    response_.result(reply.status);
    response_.set(http::field::content_type, reply.content_type);
    if (allow) response_.set(http::field::allow, "GET, HEAD");
    // The connection's last answer once its life is used up: the client is told, and opens
    // a new one for its next request.
    const bool spent = served_ >= owner_.limits_.max_requests_per_connection ||
                       Clock::now() - opened_ >= owner_.limits_.max_connection_age;
    response_.keep_alive(request.keep_alive() && !spent);
    // HEAD: the length GET would send, and no body.
    response_.content_length(reply.body.size());
    if (!head) response_.body() = std::move(reply.body);
    write();
  }

  void answer_and_close(unsigned status, const char* text) {
    count_dropped();
    response_ = {};
    response_.version(11);
    response_.result(status);
    response_.set(http::field::content_type, "text/plain; charset=utf-8");
    response_.keep_alive(false);
    response_.body() = text;
    response_.prepare_payload();
    write();
  }

  void write() {
    state_ = State::answering;
    stream_.expires_after(owner_.limits_.write_deadline);
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&Connection::on_write, shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec) {
      if (ec == beast::error::timeout) count_dropped();
      return;
    }
    if (!response_.keep_alive()) return close();
    read();
  }

  // Ends the sending side alone, so the client reads the whole answer and then the end of the
  // stream; the socket itself closes with the Connection.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Counts a connection ended for its peer's fault: a bad or oversized request (answered, then
  // closed) or a read or write that timed out. The socket closes as its handlers end.
  void count_dropped() { metrics::add(metrics::counters().ops_connections_dropped); }

  Impl& owner_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> response_;
  const Clock::time_point opened_;
  State state_ = State::waiting;
  Clock::time_point since_;                 // when state_ began
  std::size_t served_ = 0;                  // requests answered, this one included once it is read
  std::list<Connection*>::iterator place_;  // in owner_.live_, or its end once left
};

void HttpEndpoint::Impl::accept() {
  acceptor_.async_accept(
      [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
  accepting_ = true;
}

void HttpEndpoint::Impl::on_accept(beast::error_code ec, tcp::socket socket) {
  accepting_ = false;
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([this](beast::error_code wait_ec) {
      accepting_ = false;
      if (!wait_ec) accept();
    });
    accepting_ = true;
    return;
  }
  // What fails here (out of memory, say) costs this connection, never the next accept.
  try {
    admit(std::move(socket));
  } catch (const std::exception& e) {
    report_failure(e.what());
  }
  accept();
}

void HttpEndpoint::Impl::admit(tcp::socket socket) {
  if (live_.size() >= limits_.max_connections) {
    if (Connection* make_room = victim()) {
      make_room->evict();
    } else {
      // Every place is mid-answer. Reset rather than a graceful close: nothing of it lingers
      // on this side.
      beast::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      metrics::add(metrics::counters().ops_connections_refused);
      return;
    }
  }
  std::make_shared<Connection>(std::move(socket), *this)->read();
}

// The connection idle the longest between requests, else the one waiting the longest for its
// first (a client that connected and says nothing, or too slowly); never one mid-answer.
HttpEndpoint::Impl::Connection* HttpEndpoint::Impl::victim() const {
  Connection* idle = nullptr;
  Connection* waiting = nullptr;
  for (Connection* c : live_) {
    if (c->state() == Connection::State::answering) continue;
    Connection*& oldest = c->state() == Connection::State::idle ? idle : waiting;
    if (oldest == nullptr || c->since() < oldest->since()) oldest = c;
  }
  return idle != nullptr ? idle : waiting;
}

bot::Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::start(const ListenAddress& address, Handler handler,
                                                               EndpointLimits limits) {
  auto impl = std::make_unique<Impl>(std::move(handler), limits);
  // A failure returns before any thread exists, so the caller gets either a serving endpoint or an
  // error.
  if (auto failed = impl->listen(address)) return *failed;
  impl->run();
  return std::unique_ptr<HttpEndpoint>(new HttpEndpoint(std::move(impl)));
}

HttpEndpoint::HttpEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs the full type to delete it.
HttpEndpoint::~HttpEndpoint() = default;

std::uint16_t HttpEndpoint::port() const { return impl_->port(); }

}  // namespace ops
