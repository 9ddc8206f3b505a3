// floor_client: the least a client must do to answer button clicks, as the yardstick for the
// bot's end-to-end figures. The same transport as the bot (Boost.Beast WebSocket and HTTP/1.1
// over OpenSSL): one TLS gateway connection (Hello, a fixed Identify, heartbeats, dispatches
// read) and one kept-alive TLS REST connection that carries, for every INTERACTION_CREATE, a
// fixed callback POST. The interaction id and token are found by a scan of the frame's text, not
// a JSON parse: only the frame's and the interaction's own members match, so the same keys in
// nested objects (the clicked message, its components and interaction_metadata) are skipped
// whole, as are GUILD_CREATE and the message events. Nothing else is looked at. One thread. No
// reconnects: any disconnect ends it.
//
// Environment: DISCORD_TOKEN, DISCORD_API_URL (https://host:port/path), SSL_CERT_FILE as with
// OpenSSL. Exits 1 on any failure; SIGTERM ends it with its default action.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json_scan.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// gateway.md, Connecting: API version 10, JSON encoding.
constexpr std::string_view kGatewayTarget = "/?v=10&encoding=json";
// Guilds (1) and Guild Messages (512): what the bot asks for, so both get the same events.
constexpr int kIntents = 513;
// Bound on one gateway message, the bot's own (Timeouts::max_frame_bytes): a large guild's
// GUILD_CREATE runs to several MiB, the rest to a few KiB.
constexpr std::size_t kMaxFrame = std::size_t{16} * 1024 * 1024;
// The one answer to every click: an update of the message to a fixed, small text.
constexpr std::string_view kCallbackBody =
    R"({"type":7,"data":{"content":"Will you attend on Friday 8pm?\nAttending:\nfloor\n\nNot Attending:\n"}})";

struct ApiUrl {
  std::string host;
  std::string port;
  std::string path;  // e.g. "/api/v10"
};

std::optional<ApiUrl> parse_api_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return ApiUrl{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)),
                std::string(path)};
}

// host:port of a "wss://host:port[/...]" address.
std::optional<std::pair<std::string, std::string>> parse_wss(std::string_view url) {
  constexpr std::string_view scheme = "wss://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  url.remove_prefix(scheme.size());
  const std::string_view authority = url.substr(0, url.find('/'));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return std::pair{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
}

// Tokens are base64 parts joined by dots; anything else would need escaping in the Identify.
bool plain_token(std::string_view token) {
  for (const char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return !token.empty();
}

// The certificate must name the host (an IP literal here, so no SNI: RFC 6066).
bool verify_host(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

class Floor {
 public:
  Floor(asio::io_context& io, ssl::context& tls, ApiUrl api, std::string token)
      : io_(io),
        api_(std::move(api)),
        token_(std::move(token)),
        resolver_(io),
        rest_(io, tls),
        ws_(io, tls),
        heartbeat_(io) {}

  void start() {
    resolver_.async_resolve(api_.host, api_.port, beast::bind_front_handler(&Floor::on_rest_resolve, this));
  }

  int exit_code() const { return exit_code_; }

 private:
  // ---- REST: one connection, one request at a time ----

  void on_rest_resolve(beast::error_code ec, const tcp::resolver::results_type& results) {
    if (ec) return fail("resolve", ec);
    beast::get_lowest_layer(rest_).async_connect(results,
                                                 beast::bind_front_handler(&Floor::on_rest_connect, this));
  }

  void on_rest_connect(beast::error_code ec, const tcp::endpoint&) {
    if (ec) return fail("REST connect", ec);
    beast::get_lowest_layer(rest_).socket().set_option(tcp::no_delay(true), ec);
    if (!verify_host(rest_.native_handle(), api_.host)) return fail("REST TLS host", {});
    rest_.async_handshake(ssl::stream_base::client,
                          beast::bind_front_handler(&Floor::on_rest_handshake, this));
  }

  void on_rest_handshake(beast::error_code ec) {
    if (ec) return fail("REST TLS handshake", ec);
    rest_up_ = true;
    enqueue("GET " + api_.path + "/gateway HTTP/1.1\r\nHost: " + api_.host + ":" + api_.port +
                "\r\nUser-Agent: DiscordBot (floor, 1)\r\n\r\n",
            true);
  }

  void enqueue(std::string request, bool lookup) {
    rest_queue_.push_back(Request{std::move(request), lookup});
    if (rest_up_ && !rest_busy_) rest_next();
  }

  void post_callback(std::string_view id, std::string_view token) {
    std::string request;
    request.reserve(256 + kCallbackBody.size());
    request += "POST ";
    request += api_.path;
    request += "/interactions/";
    request += id;
    request += '/';
    request += token;
    request += "/callback HTTP/1.1\r\nHost: ";
    request += api_.host;
    request += ':';
    request += api_.port;
    request += "\r\nUser-Agent: DiscordBot (floor, 1)\r\nContent-Type: application/json\r\nContent-Length: ";
    request += std::to_string(kCallbackBody.size());
    request += "\r\n\r\n";
    request += kCallbackBody;
    enqueue(std::move(request), false);
  }

  void rest_next() {
    if (rest_queue_.empty()) return;
    rest_busy_ = true;
    asio::async_write(rest_, asio::buffer(rest_queue_.front().bytes),
                      beast::bind_front_handler(&Floor::on_rest_write, this));
  }

  void on_rest_write(beast::error_code ec, std::size_t) {
    if (ec) return fail("REST write", ec);
    response_.emplace();
    http::async_read(rest_, rest_buffer_, *response_, beast::bind_front_handler(&Floor::on_rest_read, this));
  }

  void on_rest_read(beast::error_code ec, std::size_t) {
    if (ec) return fail("REST read", ec);
    const auto& res = response_->get();
    const bool lookup = rest_queue_.front().lookup;
    rest_queue_.pop_front();
    rest_busy_ = false;
    if (res.result_int() != 200 && res.result_int() != 204) {
      std::fprintf(stderr, "floor: REST answered %u: %s\n", res.result_int(), res.body().c_str());
      return stop(1);
    }
    if (lookup) {
      const auto url = jsonscan::string_member(res.body(), "url");
      auto address = url ? parse_wss(*url) : std::nullopt;
      if (!address) return fail("gateway lookup: no wss url", {});
      gateway_host_ = address->first;
      gateway_port_ = address->second;
      resolver_.async_resolve(gateway_host_, gateway_port_,
                              beast::bind_front_handler(&Floor::on_ws_resolve, this));
    }
    rest_next();
  }

  // ---- gateway ----

  void on_ws_resolve(beast::error_code ec, const tcp::resolver::results_type& results) {
    if (ec) return fail("gateway resolve", ec);
    beast::get_lowest_layer(ws_).async_connect(results,
                                               beast::bind_front_handler(&Floor::on_ws_connect, this));
  }

  void on_ws_connect(beast::error_code ec, const tcp::endpoint&) {
    if (ec) return fail("gateway connect", ec);
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    if (!verify_host(ws_.next_layer().native_handle(), gateway_host_)) return fail("gateway TLS host", {});
    ws_.next_layer().async_handshake(ssl::stream_base::client,
                                     beast::bind_front_handler(&Floor::on_ws_tls_handshake, this));
  }

  void on_ws_tls_handshake(beast::error_code ec) {
    if (ec) return fail("gateway TLS handshake", ec);
    ws_.async_handshake(gateway_host_ + ":" + gateway_port_, kGatewayTarget,
                        beast::bind_front_handler(&Floor::on_ws_handshake, this));
  }

  void on_ws_handshake(beast::error_code ec) {
    if (ec) return fail("gateway upgrade", ec);
    ws_.read_message_max(kMaxFrame);
    ws_read();
  }

  void ws_read() { ws_.async_read(ws_buffer_, beast::bind_front_handler(&Floor::on_ws_read, this)); }

  void on_ws_read(beast::error_code ec, std::size_t) {
    if (ec) return fail("gateway read", ec);
    const auto data = ws_buffer_.cdata();
    on_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
    ws_buffer_.consume(ws_buffer_.size());
    if (exit_code_ < 0) ws_read();
  }

  void on_frame(std::string_view frame) {
    static constexpr std::array<std::string_view, 4> kFrameKeys{"op", "s", "t", "d"};
    std::array<std::optional<std::string_view>, 4> f;
    if (!jsonscan::members(frame, kFrameKeys, f)) return;
    const auto op = jsonscan::to_int(f[0]);
    if (!op) return;
    switch (*op) {
      case 0: {
        if (const auto s = jsonscan::to_int(f[1])) seq_ = *s;
        if (jsonscan::unquote(f[2]) != std::string_view("INTERACTION_CREATE") || !f[3]) return;
        static constexpr std::array<std::string_view, 2> kInteractionKeys{"id", "token"};
        std::array<std::optional<std::string_view>, 2> d;
        jsonscan::members(*f[3], kInteractionKeys, d);
        const auto id = jsonscan::unquote(d[0]);
        const auto token = jsonscan::unquote(d[1]);
        if (id && token) post_callback(*id, *token);
        return;
      }
      case 1:
        return ws_send(heartbeat());
      case 10: {
        const auto interval = f[3] ? jsonscan::int_member(*f[3], "heartbeat_interval") : std::nullopt;
        if (!interval || *interval <= 0) return fail("Hello without heartbeat_interval", {});
        interval_ = std::chrono::milliseconds(*interval);
        ws_send(R"({"op":2,"d":{"token":")" + token_ + R"(","intents":)" + std::to_string(kIntents) +
                R"(,"properties":{"os":"linux","browser":"floor","device":"floor"}}})");
        arm_heartbeat();
        return;
      }
      case 11:
        return;
      default:
        std::fprintf(stderr, "floor: gateway opcode %lld ends the run\n", static_cast<long long>(*op));
        return stop(1);
    }
  }

  std::string heartbeat() const { return R"({"op":1,"d":)" + (seq_ ? std::to_string(*seq_) : "null") + "}"; }

  void arm_heartbeat() {
    heartbeat_.expires_after(interval_);
    heartbeat_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      ws_send(heartbeat());
      arm_heartbeat();
    });
  }

  void ws_send(std::string payload) {
    ws_queue_.push_back(std::move(payload));
    if (!ws_writing_) ws_next();
  }

  void ws_next() {
    if (ws_queue_.empty()) return;
    ws_writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(ws_queue_.front()), beast::bind_front_handler(&Floor::on_ws_write, this));
  }

  void on_ws_write(beast::error_code ec, std::size_t) {
    ws_writing_ = false;
    if (ec) return fail("gateway write", ec);
    ws_queue_.pop_front();
    ws_next();
  }

  void fail(const char* what, beast::error_code ec) {
    std::fprintf(stderr, "floor: %s failed: %s\n", what, ec ? ec.message().c_str() : "");
    stop(1);
  }

  void stop(int code) {
    if (exit_code_ >= 0) return;
    exit_code_ = code;
    io_.stop();
  }

  struct Request {
    std::string bytes;
    bool lookup;  // GET /gateway: its answer names the gateway
  };

  asio::io_context& io_;
  ApiUrl api_;
  std::string token_;
  tcp::resolver resolver_;

  beast::ssl_stream<beast::tcp_stream> rest_;
  beast::flat_buffer rest_buffer_;
  std::optional<http::response_parser<http::string_body>> response_;
  std::deque<Request> rest_queue_;  // front is in flight while rest_busy_
  bool rest_up_ = false;
  bool rest_busy_ = false;

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer ws_buffer_;
  std::deque<std::string> ws_queue_;  // front is in flight while ws_writing_
  bool ws_writing_ = false;
  std::string gateway_host_;
  std::string gateway_port_;
  asio::steady_timer heartbeat_;
  std::chrono::milliseconds interval_{0};
  std::optional<std::int64_t> seq_;

  int exit_code_ = -1;
};

}  // namespace

int main() {
  const char* token = std::getenv("DISCORD_TOKEN");
  const char* api_url = std::getenv("DISCORD_API_URL");
  if (token == nullptr || !plain_token(token) || api_url == nullptr) {
    std::fprintf(stderr, "floor: DISCORD_TOKEN (base64 parts) and DISCORD_API_URL (https) are required\n");
    return 1;
  }
  auto api = parse_api_url(api_url);
  if (!api) {
    std::fprintf(stderr, "floor: DISCORD_API_URL must be https://host:port/path\n");
    return 1;
  }
  ssl::context tls(ssl::context::tls_client);
  beast::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) {
    std::fprintf(stderr, "floor: trust store: %s\n", ec.message().c_str());
    return 1;
  }
  tls.set_verify_mode(ssl::verify_peer);

  asio::io_context io{1};
  Floor floor(io, tls, std::move(*api), token);
  floor.start();
  io.run();
  return floor.exit_code() < 0 ? 0 : floor.exit_code();
}
