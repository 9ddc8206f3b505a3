// The one dial step of every connection to Discord (REST pool, gateway): a TCP stream to
// host:port, directly or through an HTTP proxy's CONNECT tunnel. Through a proxy only the proxy's
// name is looked up: Discord's host name goes to the proxy in the CONNECT request, and the proxy
// resolves it. TLS then runs over the stream as on a direct connection.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "discord/proxy.h"
#include "error.h"

namespace discord {

struct DialFailure {
  bot::Error error;
  bool timed_out = false;  // the deadline ran out; the caller words the timeout itself
};

using Resolved =
    std::function<void(boost::system::error_code, const boost::asio::ip::tcp::resolver::results_type&)>;
// Looks host:port up and calls `done` (on the stream's executor), e.g. through a tcp::resolver.
using Lookup = std::function<void(const std::string& host, const std::string& port, Resolved done)>;
using Dialled = std::function<void(std::optional<DialFailure>)>;

// One dial in progress. Each step (lookup, connect, the CONNECT exchange) ends by `deadline`;
// `done` runs once, on the stream's executor, unless cancel() came during the lookup. The
// stream and whatever `done` refers to must outlive the dial: `done` is the place to hold them.
class StreamDial : public std::enable_shared_from_this<StreamDial> {
 public:
  // `proxy`: nullptr dials directly; otherwise copied.
  static std::shared_ptr<StreamDial> start(boost::beast::tcp_stream& stream, const Lookup& lookup,
                                           std::string host, std::string port, const Proxy* proxy,
                                           std::chrono::steady_clock::time_point deadline, Dialled done);

  // Stops the lookup step (its `done` never runs, and is let go) and its timer. A connect or
  // CONNECT exchange in progress ends when the owner closes the stream, and reports that.
  void cancel();

  // Use start().
  StreamDial(boost::beast::tcp_stream& stream, std::string host, std::string port, const Proxy* proxy,
             std::chrono::steady_clock::time_point deadline, Dialled done);

 private:
  void on_resolve(boost::system::error_code ec, const boost::asio::ip::tcp::resolver::results_type& results);
  void on_connect(boost::system::error_code ec);
  void on_connect_written(boost::system::error_code ec);
  void on_connect_reply(boost::system::error_code ec, std::size_t head);
  void finish(std::optional<DialFailure> failure);
  // "host:port" of the first hop (the proxy when there is one), for error texts.
  std::string hop() const;

  boost::beast::tcp_stream& stream_;
  const std::string host_;
  const std::string port_;
  const std::optional<Proxy> proxy_;
  const std::chrono::steady_clock::time_point deadline_;
  Dialled done_;
  boost::asio::steady_timer lookup_timer_;  // the resolver has no deadline of its own
  bool resolving_ = true;
  std::string exchange_;  // the CONNECT request, then the proxy's answer
};

// The dial is done: its connected socket, moved off the dial's Beast stream onto `executor` (an
// io_context's own executor), so that no type-erased executor is copied and dispatched through on
// every read and write after. An error text when the connection was already lost.
template <class Executor>
bot::Result<boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>> take_dialled_socket(
    boost::beast::tcp_stream& stream, const Executor& executor) {
  boost::system::error_code ec;
  boost::asio::ip::tcp::socket dialled = stream.release_socket();
  const auto protocol = dialled.local_endpoint(ec).protocol();
  if (ec) return bot::Error{"connection lost after connect: " + ec.message()};
  const auto handle = dialled.release(ec);
  if (ec) return bot::Error{"socket not movable: " + ec.message()};
  return boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>(executor, protocol, handle);
}

}  // namespace discord
