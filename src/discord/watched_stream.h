// A stream layer on the socket, under TLS and the WebSocket, that sees every read of it: whether
// the connection delivered anything since some moment (its reads completed), and whether the
// layers above hold input not taken in yet (a read starts on the socket only once Beast's buffer
// and the TLS engine's record are used up). The zombie check asks this rather than the socket
// alone: behind a backlog of frames the socket may be empty while an ACK waits in those layers.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace discord {

// What the socket's reads have done, as the layer under everything else saw it.
struct ReadWatch {
  std::uint64_t reads_done = 0;  // reads whose completion has run
  bool reading = false;          // a read waits on the socket: the layers above hold nothing whole
};

// A read's completion handler, counted once it runs. Associated executor, allocator and
// cancellation slot are the wrapped handler's.
template <class Handler>
struct CountedRead {
  Handler handler;
  ReadWatch* watch;

  void operator()(boost::system::error_code ec, std::size_t n) {
    watch->reading = false;
    ++watch->reads_done;
    std::move(handler)(ec, n);
  }

  friend bool asio_handler_is_continuation(CountedRead* self) {
    return boost_asio_handler_cont_helpers::is_continuation(self->handler);
  }
};

template <class Next>
class WatchedStream {
 public:
  // The names Asio's and Beast's stream traits look for.
  using next_layer_type = Next;                                // NOLINT(readability-identifier-naming)
  using executor_type = typename Next::executor_type;          // NOLINT(readability-identifier-naming)
  using lowest_layer_type = typename Next::lowest_layer_type;  // NOLINT(readability-identifier-naming)

  template <class... Args>
  explicit WatchedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }
  lowest_layer_type& lowest_layer() { return next_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return next_.lowest_layer(); }
  executor_type get_executor() { return next_.get_executor(); }
  ReadWatch& watch() { return watch_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto&& handler, const Buffers& b) {
          watch_.reading = true;
          using H = std::decay_t<decltype(handler)>;
          next_.async_read_some(b, CountedRead<H>{std::forward<decltype(handler)>(handler), &watch_});
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
  ReadWatch watch_;
};

// A plain WebSocket's closing handshake ends the connection under this layer.
template <class Next>
void teardown(boost::beast::role_type role, WatchedStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WatchedStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace discord

namespace boost::asio {

template <template <class, class> class Associator, class Handler, class Default>
struct associator<Associator, discord::CountedRead<Handler>, Default> : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(const discord::CountedRead<Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const discord::CountedRead<Handler>& h, const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};

}  // namespace boost::asio
