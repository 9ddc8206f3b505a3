// Checks of the stand-in itself, with a raw Beast client: if the peer is wrong, every client
// test built on it proves nothing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "support/standin.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using standin::FakeDiscord;

// Bound on every client step; the stand-in answers loopback requests in well under this.
constexpr auto kIoTimeout = 5s;
// How long "nothing arrives" is watched for; the stand-in would answer within a millisecond.
constexpr auto kQuietWindow = 200ms;

// One HTTP/1.1 connection, plain or TLS, every step bounded by kIoTimeout.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, ssl::context* tls = nullptr,
                      const std::string& host = "127.0.0.1") {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    if (tls) {
      tls_.emplace(ioc_, *tls);
      SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str());
      tls_->set_verify_callback(ssl::host_name_verification(host));
      beast::get_lowest_layer(*tls_).expires_after(kIoTimeout);
      beast::get_lowest_layer(*tls_).async_connect(endpoint, [this](beast::error_code e) { ec_ = e; });
      ioc_.run();
      if (!ec_) {
        ioc_.restart();
        beast::get_lowest_layer(*tls_).expires_after(kIoTimeout);
        tls_->async_handshake(ssl::stream_base::client, [this](beast::error_code e) { ec_ = e; });
        ioc_.run();
      }
    } else {
      plain_.emplace(ioc_);
      plain_->expires_after(kIoTimeout);
      plain_->async_connect(endpoint, [this](beast::error_code e) { ec_ = e; });
      ioc_.run();
    }
    connect_error_ = ec_;
  }

  beast::error_code connect_error() const { return connect_error_; }

  // Sends one request and reads the answer; the error is set when none came.
  http::response<http::string_body> exchange(http::verb method, const std::string& target,
                                             const std::string& body = "", bool keep_alive = true,
                                             const std::map<std::string, std::string>& headers = {}) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::user_agent, "DiscordBot (standin-test, 1)");
    for (const auto& [name, value] : headers) req.set(name, value);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.keep_alive(keep_alive);
    req.prepare_payload();
    http::response<http::string_body> res;
    run([&](auto& stream, auto done) {
      http::async_write(stream, req, [&, done](beast::error_code e, std::size_t) {
        if (e) return done(e);
        http::async_read(stream, buffer_, res, [done](beast::error_code e2, std::size_t) { done(e2); });
      });
    });
    return res;
  }

  // True when the server closed the connection (the next read sees the end of the stream).
  bool closed_by_server() {
    char byte;
    run([&](auto& stream, auto done) {
      stream.async_read_some(asio::buffer(&byte, 1), [done](beast::error_code e, std::size_t) { done(e); });
    });
    return ec_ == asio::error::eof || ec_ == ssl::error::stream_truncated ||
           ec_ == asio::error::connection_reset;
  }

  beast::error_code error() const { return ec_; }

 private:
  template <class Op>
  void run(Op op) {
    ec_ = {};
    ioc_.restart();
    auto done = [this](beast::error_code e) { ec_ = e; };
    if (tls_) {
      beast::get_lowest_layer(*tls_).expires_after(kIoTimeout);
      op(*tls_, done);
    } else {
      plain_->expires_after(kIoTimeout);
      op(*plain_, done);
    }
    ioc_.run();
  }

  asio::io_context ioc_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  beast::flat_buffer buffer_;
  beast::error_code ec_;
  beast::error_code connect_error_;
};

// One gateway connection, plain or TLS; reads give up after a deadline instead of hanging.
class WsClient {
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  template <class F>
  decltype(auto) visit(F&& f) {
    if (tls_) return f(*tls_);
    return f(*plain_);
  }

 public:
  explicit WsClient(std::uint16_t port, const std::string& target = "/?v=10&encoding=json",
                    ssl::context* tls = nullptr) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    if (tls) {
      tls_.emplace(ioc_, *tls);
      SSL_set_tlsext_host_name(tls_->next_layer().native_handle(), "localhost");
      tls_->next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    } else {
      plain_.emplace(ioc_);
    }
    visit([&](auto& ws) {
      auto& tcp_layer = beast::get_lowest_layer(ws);
      tcp_layer.expires_after(kIoTimeout);
      tcp_layer.async_connect(endpoint, [this, &ws, target](beast::error_code e) {
        if (e) return finish(e);
        if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsWs>) {
          ws.next_layer().async_handshake(ssl::stream_base::client,
                                          [this, &ws, target](beast::error_code e2) {
                                            if (e2) return finish(e2);
                                            upgrade(ws, target);
                                          });
        } else {
          upgrade(ws, target);
        }
      });
    });
    ioc_.run();
    handshake_error_ = ec_;
  }

  beast::error_code handshake_error() const { return handshake_error_; }
  beast::error_code error() const { return ec_; }
  websocket::close_reason close_reason() {
    return visit([](auto& ws) { return ws.reason(); });
  }
  bool last_binary() const { return binary_; }

  // The next message, inflated when it came as a binary (zlib) frame; nullopt after `timeout`
  // or when the connection ended (error() says which).
  std::optional<Json> read(std::chrono::milliseconds timeout = kIoTimeout) {
    if (!open_) return std::nullopt;
    std::optional<beast::error_code> result;
    visit([&](auto& ws) {
      ws.async_read(buffer_, [&result](beast::error_code e, std::size_t) { result = e; });
    });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!result) {
      // Nothing came: end the connection so the pending read finishes before `result` goes.
      visit([](auto& ws) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
      });
      ioc_.restart();
      ioc_.run();
      open_ = false;
      ec_ = asio::error::timed_out;
      return std::nullopt;
    }
    ec_ = *result;
    if (ec_) {
      open_ = false;
      return std::nullopt;
    }
    binary_ = visit([](auto& ws) { return ws.got_binary(); });
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (binary_) data = inflate(data);
    return Json::parse(data, nullptr, false);
  }

  void send(const Json& payload) {
    const std::string text = payload.dump();
    ioc_.restart();
    visit([&](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(text), [this](beast::error_code e, std::size_t) { ec_ = e; });
    });
    ioc_.run_for(kIoTimeout);
  }

  void close(std::uint16_t code) {
    websocket::close_reason reason;
    reason.code = code;
    ioc_.restart();
    visit([&](auto& ws) { ws.async_close(reason, [this](beast::error_code e) { ec_ = e; }); });
    ioc_.run_for(kIoTimeout);
    open_ = false;
  }

  static std::string inflate(const std::string& in) {
    std::string out(std::size_t{64} * 1024, '\0');
    uLongf size = static_cast<uLongf>(out.size());
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                   static_cast<uLong>(in.size())) != Z_OK) {
      return "not zlib";
    }
    out.resize(size);
    return out;
  }

 private:
  template <class Ws>
  void upgrade(Ws& ws, const std::string& target) {
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kIoTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws.set_option(timeout);
    ws.async_handshake("127.0.0.1", target, [this](beast::error_code e) { finish(e); });
  }

  // stop(): a failed handshake leaves Beast's handshake timer pending.
  void finish(beast::error_code e) {
    ec_ = e;
    ioc_.stop();
  }

  asio::io_context ioc_;
  std::optional<PlainWs> plain_;
  std::optional<TlsWs> tls_;
  beast::flat_buffer buffer_;
  beast::error_code ec_;
  beast::error_code handshake_error_;
  bool binary_ = false;
  bool open_ = true;
};

Json identify_payload(const std::string& token) {
  return Json{{"op", 2},
              {"d",
               {{"token", token},
                {"properties", {{"os", "linux"}, {"browser", "standin-test"}, {"device", "standin-test"}}},
                {"compress", true},
                {"large_threshold", 50},
                {"shard", {0, 1}},
                {"intents", 513}}}};
}

// Opens a connection, reads Hello, identifies and returns READY's payload.
Json identify(WsClient& ws, const std::string& token) {
  auto hello = ws.read();
  EXPECT_TRUE(hello && (*hello)["op"] == 10);
  ws.send(identify_payload(token));
  auto ready = ws.read();
  EXPECT_TRUE(ready) << ws.error().message();
  return ready.value_or(Json());
}

TEST(StandinRest, DefaultRoutesShareOneKeepAliveConnection) {
  FakeDiscord discord;
  HttpClient client(discord.port());
  ASSERT_FALSE(client.connect_error()) << client.connect_error().message();
  const std::map<std::string, std::string> auth{{"Authorization", "Bot " + standin::token_for(1)}};

  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    unsigned status;
    Json expected;  // null: not compared
  };
  const std::vector<Case> cases = {
      {http::verb::get, "/api/v10/gateway", "", 200, Json{{"url", discord.gateway_url()}}},
      {http::verb::put, "/api/v10/applications/1/guilds/42/commands",
       R"([{"name":"schedule","description":"d"}])", 200, nullptr},
      {http::verb::put, "/api/v10/applications/1/guilds/0/commands", "[]", 404,
       Json{{"message", "Unknown Guild"}, {"code", 10004}}},
      {http::verb::post, "/api/v10/interactions/77/tok-en/callback", R"({"type":4,"data":{"content":"x"}})",
       204, nullptr},
      {http::verb::get, "/api/v10/users/@me", "", 404, Json{{"message", "404: Not Found"}, {"code", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = client.exchange(c.method, c.target, c.body, true, auth);
    ASSERT_FALSE(client.error()) << client.error().message();
    EXPECT_EQ(res.result_int(), c.status);
    if (!c.expected.is_null()) {
      EXPECT_EQ(Json::parse(res.body(), nullptr, false), c.expected);
    }
  }

  EXPECT_EQ(discord.rest_connections(), 1);
  auto requests = discord.requests();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/api/v10/applications/1/guilds/42/commands");
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bot " + standin::token_for(1));
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, cases[1].body);
  for (const auto& r : requests) EXPECT_EQ(r.connection, 1);

  Json commands = discord.registered_commands("42");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["name"], "schedule");
  EXPECT_TRUE(commands[0]["id"].is_string());
  auto callbacks = discord.callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].interaction_id, "77");
  EXPECT_EQ(callbacks[0].interaction_token, "tok-en");
  EXPECT_EQ(callbacks[0].body["data"]["content"], "x");

  // Connection: close is honoured; the next client connection is counted as the second.
  client.exchange(http::verb::get, "/api/v10/gateway", "", false);
  EXPECT_TRUE(client.closed_by_server()) << client.error().message();
  HttpClient second(discord.port());
  second.exchange(http::verb::get, "/api/v10/gateway");
  EXPECT_EQ(discord.rest_connections(), 2);
  EXPECT_EQ(discord.requests().back().connection, 2);
}

TEST(StandinRest, QueuedResponsesAreUsedOnceInOrderByPrefix) {
  FakeDiscord discord;
  standin::CannedResponse limited;
  limited.status = 429;
  limited.headers = {{"Retry-After", "0.25"}, {"X-RateLimit-Scope", "user"}};
  limited.body = R"({"message":"You are being rate limited.","retry_after":0.25,"global":false})";
  discord.queue_response("POST", "/api/v10/interactions/", limited);
  discord.queue_response("POST", "/api/v10/interactions/", standin::CannedResponse{500, {}, "oops"});

  HttpClient client(discord.port());
  // A request under another prefix does not use them up.
  EXPECT_EQ(client.exchange(http::verb::get, "/api/v10/gateway").result_int(), 200u);
  auto first = client.exchange(http::verb::post, "/api/v10/interactions/1/t/callback", R"({"type":4})");
  EXPECT_EQ(first.result_int(), 429u);
  EXPECT_EQ(first["retry-after"], "0.25");
  EXPECT_EQ(first[http::field::content_type], "application/json");
  EXPECT_EQ(
      client.exchange(http::verb::post, "/api/v10/interactions/1/t/callback", R"({"type":4})").result_int(),
      500u);
  EXPECT_EQ(
      client.exchange(http::verb::post, "/api/v10/interactions/1/t/callback", R"({"type":4})").result_int(),
      204u);
  EXPECT_EQ(discord.callbacks().size(), 1u);  // only the default answer records a callback
}

TEST(StandinRest, CannedDelayCloseAfterAndNoAnswer) {
  FakeDiscord discord;
  standin::CannedResponse delayed;
  delayed.delay = 150ms;
  delayed.body = "{}";
  discord.queue_response("GET", "/api/v10/gateway", delayed);
  standin::CannedResponse closing;
  closing.close_after = true;
  discord.queue_response("GET", "/api/v10/gateway", closing);
  standin::CannedResponse silent;
  silent.no_answer = true;
  discord.queue_response("GET", "/api/v10/gateway", silent);

  HttpClient client(discord.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.exchange(http::verb::get, "/api/v10/gateway").body(), "{}");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  auto res = client.exchange(http::verb::get, "/api/v10/gateway");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(client.closed_by_server());

  HttpClient third(discord.port());
  third.exchange(http::verb::get, "/api/v10/gateway");
  EXPECT_TRUE(third.error()) << "an unanswered request must fail";
  EXPECT_EQ(discord.requests().size(), 3u);
}

TEST(StandinRest, TokenHoldAndServerSideClose) {
  standin::Options options;
  options.token = standin::token_for(5);
  FakeDiscord discord(options);
  HttpClient client(discord.port());
  auto wrong = client.exchange(http::verb::put, "/api/v10/applications/5/guilds/9/commands", "[]", true,
                               {{"Authorization", "Bot nope"}});
  EXPECT_EQ(wrong.result_int(), 401u);
  EXPECT_EQ(Json::parse(wrong.body()), (Json{{"message", "401: Unauthorized"}, {"code", 0}}));
  auto right = client.exchange(http::verb::put, "/api/v10/applications/5/guilds/9/commands", "[]", true,
                               {{"Authorization", "Bot " + options.token}});
  EXPECT_EQ(right.result_int(), 200u);

  // A held lookup is read (recorded) but answered only on release.
  discord.hold_gateway_lookup(true);
  std::thread releaser([&] {
    ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord.requests().size() == 3; }));
    std::this_thread::sleep_for(kQuietWindow);  // the client must really be kept waiting
    discord.hold_gateway_lookup(false);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.exchange(http::verb::get, "/api/v10/gateway").result_int(), 200u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kQuietWindow);
  releaser.join();

  discord.close_rest_connections();
  EXPECT_TRUE(client.closed_by_server());
}

TEST(StandinTls, GeneratedPkiIsTrustedAndUntrustedIsRefused) {
  const auto dir = std::filesystem::temp_directory_path() / ("standin-pki-" + std::to_string(::getpid()));
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    const auto pki = trusted ? standin::TestPki::generate((dir / "ok").string())
                             : standin::TestPki::generate_untrusted((dir / "bad").string());
    standin::Options options;
    options.tls = true;
    options.cert_file = pki.cert_file;
    options.key_file = pki.key_file;
    FakeDiscord discord(options);
    EXPECT_EQ(discord.api_url(), "https://127.0.0.1:" + std::to_string(discord.port()) + "/api/v10");

    for (const std::string host : {"127.0.0.1", "localhost"}) {
      ssl::context ctx(ssl::context::tls_client);
      ctx.load_verify_file(pki.ca_file);
      ctx.set_verify_mode(ssl::verify_peer);
      HttpClient client(discord.port(), &ctx, host);
      if (!trusted) {
        EXPECT_TRUE(client.connect_error()) << host;
        continue;
      }
      ASSERT_FALSE(client.connect_error()) << host << ": " << client.connect_error().message();
      auto res = client.exchange(http::verb::get, "/api/v10/gateway");
      EXPECT_EQ(Json::parse(res.body(), nullptr, false)["url"],
                "wss://127.0.0.1:" + std::to_string(discord.port()));
    }
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(pki.ca_file);
    ctx.set_verify_mode(ssl::verify_peer);
    WsClient ws(discord.port(), "/?v=10&encoding=json", &ctx);
    if (!trusted) {
      EXPECT_TRUE(ws.handshake_error());
      continue;
    }
    ASSERT_FALSE(ws.handshake_error()) << ws.handshake_error().message();
    EXPECT_EQ(ws.read().value_or(Json())["op"], 10);
  }
  std::filesystem::remove_all(dir);
}

TEST(StandinGateway, HelloIdentifyReadyDispatchAndResumeWithReplay) {
  standin::Options options;
  options.heartbeat_interval = 1234ms;
  options.token = standin::token_for(standin::kApplicationId);
  FakeDiscord discord(options);

  WsClient ws(discord.port());
  ASSERT_FALSE(ws.handshake_error()) << ws.handshake_error().message();
  auto hello = ws.read();
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello,
            (Json{{"op", 10}, {"d", {{"heartbeat_interval", 1234}}}, {"s", nullptr}, {"t", nullptr}}));
  EXPECT_FALSE(ws.last_binary());
  ASSERT_EQ(discord.gateway_requests().size(), 1u);
  EXPECT_EQ(discord.gateway_requests()[0].target, "/?v=10&encoding=json");

  ws.send(identify_payload(options.token));
  auto ready = ws.read();
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["op"], 0);
  EXPECT_EQ((*ready)["t"], "READY");
  EXPECT_EQ((*ready)["s"], 1);
  const Json& d = (*ready)["d"];
  EXPECT_EQ(d["v"], 10);
  EXPECT_EQ(d["session_id"], discord.session_id());
  EXPECT_EQ(d["resume_gateway_url"], discord.gateway_url());
  EXPECT_EQ(d["shard"], Json::array({0, 1}));
  EXPECT_EQ(d["application"]["id"], std::to_string(standin::kApplicationId));
  EXPECT_EQ(d["user"]["bot"], true);
  EXPECT_EQ(d["guilds"], Json::array());
  EXPECT_TRUE(discord.session_ready());
  ASSERT_EQ(discord.identifies().size(), 1u);
  EXPECT_EQ(discord.identifies()[0]["d"]["intents"], 513);

  ws.send(Json{{"op", 1}, {"d", 1}});
  auto ack = ws.read();
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["op"], 11);
  EXPECT_EQ(discord.heartbeats(), std::vector<Json>{1});

  EXPECT_EQ(discord.dispatch("GUILD_CREATE", Json{{"id", standin::kGuildId}}), 2);
  auto live = ws.read();
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["s"], 2);
  EXPECT_EQ((*live)["t"], "GUILD_CREATE");

  // Dispatches made while the connection is down are replayed after a Resume, then RESUMED.
  discord.drop_gateway();
  EXPECT_FALSE(ws.read());
  EXPECT_FALSE(discord.session_ready());
  discord.dispatch("INTERACTION_CREATE", Json{{"id", "a"}});
  discord.dispatch("INTERACTION_CREATE", Json{{"id", "b"}});

  WsClient again(discord.port());
  ASSERT_TRUE(again.read());  // Hello
  again.send(
      Json{{"op", 6}, {"d", {{"token", options.token}, {"session_id", discord.session_id()}, {"seq", 2}}}});
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (int i = 0; i < 3; ++i) {
    auto m = again.read();
    ASSERT_TRUE(m) << again.error().message();
    got.emplace_back((*m)["s"].get<std::int64_t>(), (*m)["t"].get<std::string>());
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::string>>{
                     {3, "INTERACTION_CREATE"}, {4, "INTERACTION_CREATE"}, {5, "RESUMED"}}));
  EXPECT_TRUE(discord.session_ready());
  EXPECT_EQ(discord.resume_count(), 1);
  EXPECT_EQ(discord.gateway_connections(), 2);
}

TEST(StandinGateway, RefusedResumesAndBadTokens) {
  standin::Options options;
  options.token = standin::token_for(7);
  FakeDiscord discord(options);
  {
    WsClient ws(discord.port());
    Json ready = identify(ws, options.token);
    ASSERT_EQ(ready["t"], "READY");
    EXPECT_EQ(ready["d"]["application"]["id"], "7");
  }
  const std::string session = discord.session_id();
  struct Case {
    const char* name;
    bool accepted;
    std::string session_id;
    std::string token;
    std::optional<std::uint16_t> close_code;  // else op 9 d=false
  };
  const std::vector<Case> cases = {
      {"refused by setting", false, session, options.token, std::nullopt},
      {"unknown session", true, "f00d", options.token, std::nullopt},
      {"wrong token", true, session, "bad", 4004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    discord.set_resume_accepted(c.accepted);
    WsClient ws(discord.port());
    ASSERT_TRUE(ws.read());
    ws.send(Json{{"op", 6}, {"d", {{"token", c.token}, {"session_id", c.session_id}, {"seq", 1}}}});
    auto answer = ws.read();
    if (c.close_code) {
      EXPECT_FALSE(answer);
      EXPECT_EQ(ws.error(), websocket::error::closed);
      EXPECT_EQ(ws.close_reason().code, *c.close_code);
      EXPECT_EQ(ws.close_reason().reason, "Authentication failed.");
    } else {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, (Json{{"op", 9}, {"d", false}, {"s", nullptr}, {"t", nullptr}}));
    }
  }
  WsClient ws(discord.port());
  ASSERT_TRUE(ws.read());
  ws.send(identify_payload("bad"));
  EXPECT_FALSE(ws.read());
  EXPECT_EQ(ws.close_reason().code, 4004);
}

TEST(StandinGateway, CompressedDispatchIsOneZlibStreamInABinaryFrame) {
  FakeDiscord discord;
  discord.set_compress(true);
  WsClient ws(discord.port());
  Json ready = identify(ws, standin::token_for(1));
  EXPECT_TRUE(ws.last_binary());
  EXPECT_EQ(ready["t"], "READY");
  const Json interaction = standin::command_interaction("1", "tok", "schedule", "friday", {});
  discord.dispatch("INTERACTION_CREATE", interaction);
  auto m = ws.read();
  ASSERT_TRUE(m);
  EXPECT_TRUE(ws.last_binary());
  EXPECT_EQ((*m)["d"], interaction);
}

TEST(StandinGateway, ServerControls) {
  FakeDiscord discord;
  WsClient ws(discord.port());
  identify(ws, standin::token_for(1));

  discord.send_heartbeat_request();
  EXPECT_EQ(ws.read().value_or(Json())["op"], 1);
  discord.send_reconnect();
  EXPECT_EQ(ws.read().value_or(Json())["op"], 7);
  discord.send_invalid_session(true);
  EXPECT_EQ(ws.read().value_or(Json()), (Json{{"op", 9}, {"d", true}, {"s", nullptr}, {"t", nullptr}}));
  discord.send_raw("{\"op\":42}", false);
  EXPECT_EQ(ws.read().value_or(Json())["op"], 42);

  discord.set_ack_heartbeats(false);
  ws.send(Json{{"op", 1}, {"d", nullptr}});
  EXPECT_FALSE(ws.read(kQuietWindow)) << "no ACK while acks are off";

  WsClient closing(discord.port());
  identify(closing, standin::token_for(1));
  discord.close_gateway(4000, "bye");
  EXPECT_FALSE(closing.read());
  EXPECT_EQ(closing.close_reason().code, 4000);
  EXPECT_EQ(closing.close_reason().reason, "bye");

  WsClient leaving(discord.port());
  ASSERT_TRUE(leaving.read());
  leaving.close(4321);
  EXPECT_TRUE(FakeDiscord::wait_until(
      [&] { return discord.client_close_codes() == std::vector<std::uint16_t>{4321}; }));

  discord.set_hello_withheld(true);
  WsClient quiet(discord.port());
  ASSERT_FALSE(quiet.handshake_error());
  EXPECT_FALSE(quiet.read(kQuietWindow)) << "Hello was withheld";

  discord.set_gateway_enabled(false);
  const int accepted = discord.gateway_connections();
  WsClient refused(discord.port());
  EXPECT_TRUE(refused.handshake_error());
  EXPECT_EQ(discord.gateway_connections(), accepted);
}

TEST(StandinPayloads, InteractionsAreShapedLikeDiscords) {
  standin::UserSpec user{"111", "anna", "Anna B"};
  Json guild = standin::command_interaction("9", "tok", "schedule", "Friday 8pm", user, true, 8);
  EXPECT_EQ(guild["type"], 2);
  EXPECT_EQ(guild["data"]["name"], "schedule");
  EXPECT_EQ(guild["data"]["options"], Json::parse(R"([{"name":"date","type":3,"value":"Friday 8pm"}])"));
  EXPECT_EQ(guild["member"]["user"]["username"], "anna");
  EXPECT_EQ(guild["member"]["user"]["global_name"], "Anna B");
  EXPECT_EQ(guild["member"]["permissions"], "8");
  EXPECT_EQ(guild["guild_id"], standin::kGuildId);
  EXPECT_FALSE(guild.contains("user"));

  Json dm = standin::command_interaction("9", "tok", "schedule", std::nullopt, user, false);
  EXPECT_FALSE(dm["data"].contains("options"));
  EXPECT_EQ(dm["user"]["id"], "111");
  EXPECT_FALSE(dm.contains("member"));
  EXPECT_FALSE(dm.contains("guild_id"));

  Json click = standin::component_interaction("10", "tok2", "attend", "1200000000000000000",
                                              "Will you attend?\n", user);
  EXPECT_EQ(click["type"], 3);
  EXPECT_EQ(click["data"], (Json{{"custom_id", "attend"}, {"component_type", 2}}));
  EXPECT_EQ(click["message"]["id"], "1200000000000000000");
  EXPECT_EQ(click["message"]["content"], "Will you attend?\n");
  EXPECT_EQ(click["message"]["author"]["bot"], true);
  EXPECT_EQ(click["message"]["components"][0]["components"][1]["custom_id"], "noattend");
  EXPECT_EQ(click["message"]["timestamp"], "2024-01-25T08:51:34.921000+00:00");
  Json select = standin::component_interaction("10", "tok2", "pick", "1", "", user, true, 3);
  EXPECT_EQ(select["data"]["values"], Json::array());

  // token_for: base64 of the decimal id, no padding, then two filler parts.
  const std::string token = standin::token_for(53908232506183680);
  EXPECT_EQ(token.substr(0, token.find('.')), "NTM5MDgyMzI1MDYxODM2ODA");
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  EXPECT_EQ(token.size() - token.rfind('.') - 1, 27u);
}

}  // namespace
