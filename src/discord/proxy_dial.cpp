#include "discord/proxy_dial.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>

namespace discord {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::string host_port(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

StreamDial::StreamDial(beast::tcp_stream& stream, std::string host, std::string port, const Proxy* proxy,
                       std::chrono::steady_clock::time_point deadline, Dialled done)
    : stream_(stream),
      host_(std::move(host)),
      port_(std::move(port)),
      proxy_(proxy ? std::optional<Proxy>(*proxy) : std::nullopt),
      deadline_(deadline),
      done_(std::move(done)),
      lookup_timer_(stream.get_executor()) {}

std::shared_ptr<StreamDial> StreamDial::start(beast::tcp_stream& stream, const Lookup& lookup,
                                              std::string host, std::string port, const Proxy* proxy,
                                              std::chrono::steady_clock::time_point deadline, Dialled done) {
  auto dial = std::make_shared<StreamDial>(stream, std::move(host), std::move(port), proxy, deadline,
                                           std::move(done));
  dial->lookup_timer_.expires_at(deadline);
  dial->lookup_timer_.async_wait([dial](beast::error_code ec) {
    if (ec || !dial->resolving_) return;
    dial->resolving_ = false;
    dial->finish(DialFailure{
        bot::Error{"resolve " + (dial->proxy_ ? dial->proxy_->host : dial->host_) + ": timed out"}, true});
  });
  const std::string& hop_host = proxy ? proxy->host : dial->host_;
  const std::string& hop_port = proxy ? proxy->port : dial->port_;
  lookup(hop_host, hop_port, beast::bind_front_handler(&StreamDial::on_resolve, dial));
  return dial;
}

void StreamDial::cancel() {
  // While resolving, nothing is pending on the stream: `done` (and what it holds) goes now. Later,
  // the pending step still refers to the stream, and reports once the owner closes it.
  if (resolving_) done_ = nullptr;
  resolving_ = false;
  lookup_timer_.cancel();
}

std::string StreamDial::hop() const { return proxy_ ? "proxy " + proxy_->shown : host_port(host_, port_); }

void StreamDial::on_resolve(beast::error_code ec, const tcp::resolver::results_type& results) {
  if (!resolving_) return;  // timed out, or cancelled
  resolving_ = false;
  lookup_timer_.cancel();
  if (ec)
    return finish(
        DialFailure{bot::Error{"resolve " + (proxy_ ? proxy_->host : host_) + ": " + ec.message()}});
  stream_.expires_at(deadline_);
  stream_.async_connect(results, [self = shared_from_this()](beast::error_code e, const tcp::endpoint&) {
    self->on_connect(e);
  });
}

void StreamDial::on_connect(beast::error_code ec) {
  if (ec == beast::error::timeout)
    return finish(DialFailure{bot::Error{"connect to " + hop() + ": timed out"}, true});
  if (ec) return finish(DialFailure{bot::Error{"connect to " + hop() + ": " + ec.message()}});
  // Every write here is a whole message (a TLS record, a request, a WebSocket frame). With
  // Nagle's algorithm on, the first request on a new connection waited a round trip behind the
  // handshake's last flight until the server acknowledged it.
  beast::error_code ignored;
  stream_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  if (!proxy_) return finish(std::nullopt);
  // The stream's deadline still runs: the CONNECT exchange is part of the dial.
  exchange_ = connect_request(*proxy_, host_, port_);
  asio::async_write(
      stream_, asio::buffer(exchange_),
      [self = shared_from_this()](beast::error_code e, std::size_t) { self->on_connect_written(e); });
}

void StreamDial::on_connect_written(beast::error_code ec) {
  if (ec == beast::error::timeout)
    return finish(
        DialFailure{bot::Error{hop() + ": CONNECT " + host_port(host_, port_) + " timed out"}, true});
  if (ec)
    return finish(
        DialFailure{bot::Error{hop() + ": CONNECT " + host_port(host_, port_) + ": " + ec.message()}});
  exchange_.clear();
  asio::async_read_until(stream_, asio::dynamic_buffer(exchange_, kMaxConnectReplyHead), "\r\n\r\n",
                         beast::bind_front_handler(&StreamDial::on_connect_reply, shared_from_this()));
}

void StreamDial::on_connect_reply(beast::error_code ec, std::size_t head) {
  const std::string target = host_port(host_, port_);
  if (ec == beast::error::timeout)
    return finish(DialFailure{bot::Error{hop() + ": no answer to CONNECT " + target + " in time"}, true});
  if (ec == asio::error::not_found)
    return finish(DialFailure{bot::Error{hop() + ": answer to CONNECT " + target + " too long"}});
  if (ec) return finish(DialFailure{bot::Error{hop() + ": CONNECT " + target + ": " + ec.message()}});
  if (auto refused = check_connect_reply(*proxy_, target, std::string_view(exchange_).substr(0, head)))
    return finish(DialFailure{std::move(*refused)});
  // Discord speaks only after our ClientHello: a byte past the answer is not Discord's.
  if (exchange_.size() != head)
    return finish(DialFailure{bot::Error{hop() + ": data after its answer to CONNECT " + target}});
  exchange_ = std::string();
  finish(std::nullopt);
}

void StreamDial::finish(std::optional<DialFailure> failure) {
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(std::move(failure));
}

}  // namespace discord
