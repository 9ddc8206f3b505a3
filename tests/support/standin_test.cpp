// Checks of the stand-in itself, with a raw Beast client: if the peer is wrong, every client
// test built on it proves nothing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../../bench/json_scan.h"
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
  // Each asynchronous step is started and then driven to its end by ioc_.run(), so the constructor
  // blocks like a synchronous one. The asynchronous forms are needed because the deadline of a
  // Beast tcp_stream applies to asynchronous operations alone. A failed connect or handshake does
  // not throw: the code is kept for connect_error(), which a test checks before it uses the
  // connection.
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
        // The run() above returned because it ran out of work, which leaves the context stopped.
        // Without restart() the next run() would return at once and the handshake would never be
        // carried out.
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
    // Kept apart from ec_, which run() clears at the start of each later step; otherwise the
    // outcome of the connect would be lost after the first exchange.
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
    // set() replaces a field of the same name, so a caller's header wins over the Host and
    // User-Agent given above. Content-Type is set afterwards, so for a request with a body it is
    // application/json whatever the caller passed.
    for (const auto& [name, value] : headers) req.set(name, value);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.keep_alive(keep_alive);
    // Derives Content-Length from the body, so it has to come after the body is assigned; set
    // earlier, it would describe an empty one.
    req.prepare_payload();
    http::response<http::string_body> res;
    // The read is started from the write's completion handler, so one run() covers the whole round
    // trip and one kIoTimeout bounds both halves together. A failed write skips the read. `req`
    // and `res` are locals captured by reference, which holds because run() returns after the last
    // handler has finished. On an error `res` is no answer, so a caller that cares has to look at
    // error().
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
    // Waits for one byte that should never come, so it is meant for a moment when no response is
    // outstanding. If a byte does arrive there is no error and the answer is false; if the server
    // simply keeps the connection open, the deadline ends the read with a timeout, which is false
    // as well.
    run([&](auto& stream, auto done) {
      stream.async_read_some(asio::buffer(&byte, 1), [done](beast::error_code e, std::size_t) { done(e); });
    });
    // An end of stream takes three forms: eof for an orderly end, stream_truncated when a TLS peer
    // drops the TCP connection without its closing alert, and connection_reset when the connection
    // was reset.
    return ec_ == asio::error::eof || ec_ == ssl::error::stream_truncated ||
           ec_ == asio::error::connection_reset;
  }

  beast::error_code error() const { return ec_; }

 private:
  // Runs one operation to its end on whichever stream is in use. `op` is called with the stream
  // and with `done`, and has to arrange that `done` is called with the final error, since that is
  // the sole way a result reaches ec_. The template lets the same generic lambda be compiled for
  // the plain and the TLS stream, which have different types.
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

  // Declared before the streams, so it is destroyed after them; both streams are built on this
  // context and must not outlive it.
  asio::io_context ioc_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  // Kept across exchanges, because a read may take in more bytes than the response it is parsing.
  // On a keep-alive connection those bytes belong to the next response and would be lost with a
  // local buffer.
  beast::flat_buffer buffer_;
  beast::error_code ec_;
  beast::error_code connect_error_;
};

// One gateway connection, plain or TLS; reads give up after a deadline instead of hanging.
class WsClient {
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // Calls `f` with the stream that was set up. `f` is compiled for both stream types and both
  // returns must give the same type, so code that fits just one of them has to be guarded, as the
  // constructor does with `if constexpr`.
  template <class F>
  decltype(auto) visit(F&& f) {
    if (tls_) return f(*tls_);
    return f(*plain_);
  }

 public:
  // Runs the chain connect, TLS handshake when asked for, then WebSocket upgrade, each step
  // started from the handler of the one before. A single run() drives it until finish() stops the
  // context. Errors do not throw; they are kept for handshake_error().
  explicit WsClient(std::uint16_t port, const std::string& target = "/?v=10&encoding=json",
                    ssl::context* tls = nullptr) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    if (tls) {
      tls_.emplace(ioc_, *tls);
      // The hello carries a host name, as TLS server names are not meant for IP addresses, while
      // the certificate is checked against the address that was dialled. The certificate therefore
      // has to cover 127.0.0.1.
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
        // Decided at compile time: the plain stream has no TLS layer with an async_handshake, so
        // this branch must not be compiled for it. A plain connection goes straight to the
        // upgrade.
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
  // What the peer's close frame carried. It is worth reading after read() has returned nullopt
  // because of a close; after a mere timeout there is no such frame to report.
  websocket::close_reason close_reason() {
    return visit([](auto& ws) { return ws.reason(); });
  }
  // Describes the last message read() returned, not the connection as a whole. After identify(),
  // for instance, it tells about the last GUILD_CREATE when READY listed guilds.
  bool last_binary() const { return binary_; }

  // The next message, inflated when it came as a binary (zlib) frame; nullopt after `timeout`
  // or when the connection ended (error() says which).
  std::optional<Json> read(std::chrono::milliseconds timeout = kIoTimeout) {
    // Once a read has failed or timed out, or close() was called, the connection counts as
    // finished and each later read returns at once with ec_ unchanged. A test that checks for
    // silence with a short timeout therefore has to make that its last read on the client.
    if (!open_) return std::nullopt;
    // Empty means the handler has not run, which is the timeout case; a set value with no error
    // means a message came. A plain error code could not tell the two apart.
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
      // Set after the aborted read has run its handler, so callers see a timeout and not the abort
      // caused by closing the socket. Tests use this to tell a silent peer from one that closed.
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
    // async_read appends to the buffer, so what was just copied out has to be dropped; otherwise
    // the next message would begin with this one's text and fail to parse.
    buffer_.consume(buffer_.size());
    if (binary_) data = inflate(data);
    // Parsing with exceptions off gives a discarded value for text that is not JSON. Such a frame
    // comes back as an engaged optional, not as nullopt: nullopt is kept for a timeout or an ended
    // connection.
    return Json::parse(data, nullptr, false);
  }

  // Writes one text frame and waits for the write alone, not for an answer; whatever the server
  // replies stays queued until the next read(). The outcome is left in ec_.
  void send(const Json& payload) {
    const std::string text = payload.dump();
    ioc_.restart();
    visit([&](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(text), [this](beast::error_code e, std::size_t) { ec_ = e; });
    });
    ioc_.run_for(kIoTimeout);
  }

  // Sends the close frame and waits, at most kIoTimeout, for the closing handshake to finish.
  // Afterwards the client counts as closed, so read() returns nullopt without touching the socket.
  void close(std::uint16_t code) {
    websocket::close_reason reason;
    reason.code = code;
    ioc_.restart();
    visit([&](auto& ws) { ws.async_close(reason, [this](beast::error_code e) { ec_ = e; }); });
    ioc_.run_for(kIoTimeout);
    open_ = false;
  }

  // Expects one complete zlib stream per message and keeps no state between calls. `size` goes in
  // as the room available and comes back as the length produced. The room is 64 x 1024 = 65536
  // bytes; input that is malformed or grows beyond that gives the text "not zlib", which read()
  // then turns into a discarded JSON value.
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
    // Beast's WebSocket stream has timeouts of its own, and the deadline of the TCP layer must be
    // off while they are in use. Left on, the deadline set for the connect would end a long-lived
    // connection after kIoTimeout.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kIoTimeout;
    // With no idle timeout and no pings the client adds no traffic and no deadline of its own once
    // the handshake is done, so how long a read may wait is decided by read() alone. The options
    // have to be set before async_handshake for the handshake timeout to take effect.
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws.set_option(timeout);
    ws.async_handshake("127.0.0.1", target, [this](beast::error_code e) { finish(e); });
  }

  // stop(): a failed handshake leaves Beast's handshake timer pending.
  void finish(beast::error_code e) {
    // Each path through the constructor's chain ends here, whether a step failed or the upgrade
    // went through, so ec_ holds the outcome by the time run() returns.
    ec_ = e;
    ioc_.stop();
  }

  asio::io_context ioc_;
  // The constructor fills one of these two and nothing resets it later; visit() relies on that
  // when it falls back to plain_ because tls_ is empty.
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

// Opens a connection, reads Hello, identifies and returns READY's payload; reads the
// GUILD_CREATE of each guild READY lists, so that the next read is what the test sends.
Json identify(WsClient& ws, const std::string& token) {
  auto hello = ws.read();
  // EXPECT is used here and not ASSERT, since ASSERT returns without a value and this function has
  // to return one. Without a READY the result is null JSON, so a caller that compares ["t"] fails
  // there.
  EXPECT_TRUE(hello && (*hello)["op"] == 10);
  ws.send(identify_payload(token));
  auto ready = ws.read();
  EXPECT_TRUE(ready) << ws.error().message();
  if (!ready) return Json();
  // The number of reads comes from READY itself: no extra read when guild traffic is off, one per
  // listed guild otherwise. Leaving these frames unread would make them the answer to the test's
  // next read.
  for (std::size_t i = 0; i < (*ready)["d"]["guilds"].size(); ++i) {
    auto guild = ws.read();
    // Indexing a null JSON value with a key yields null instead of throwing, so a missing frame
    // shows up as a failed comparison. The tests below use the same value_or(Json()) form for that
    // reason.
    EXPECT_EQ(guild.value_or(Json())["t"], "GUILD_CREATE");
  }
  return *ready;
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
      // Compares parsed JSON, so key order and spacing in the body do not matter. An unparsable
      // body gives a discarded value, which does not equal the expected one.
      EXPECT_EQ(Json::parse(res.body(), nullptr, false), c.expected);
    }
  }

  EXPECT_EQ(discord.rest_connections(), 1);
  auto requests = discord.requests();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/api/v10/applications/1/guilds/42/commands");
  // Header names are looked up in lower case here although the client sent "Authorization", so a
  // test that reads recorded headers has to use lower-case keys.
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
  // The count is a running total: the first connection has been closed by now and still counts, so
  // the new one makes it 2.
  EXPECT_EQ(discord.rest_connections(), 2);
  EXPECT_EQ(discord.requests().back().connection, 2);
}

// callbacks() is polled every few milliseconds through storms: a snapshot shares the records
// (never copies them) and keeps to what it saw.
TEST(StandinRest, CallbacksSnapshotKeepsWhatItSawAndSharesTheRecords) {
  FakeDiscord discord;
  HttpClient client(discord.port());
  const auto post = [&](const std::string& id) {
    return client
        .exchange(http::verb::post, "/api/v10/interactions/" + id + "/tok-" + id + "/callback",
                  R"({"type":4,"data":{"content":"hi"}})")
        .result();
  };
  ASSERT_EQ(post("1"), http::status::no_content);
  // Taken between the two posts. It has to go on showing a single record after the second post,
  // while `second` shows both.
  const auto first = discord.callbacks();
  ASSERT_EQ(post("2"), http::status::no_content);
  const auto second = discord.callbacks();

  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.back().interaction_id, "1");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(&first[0], &second[0]) << "the record is shared, not copied";
  std::vector<std::string> ids;
  for (const auto& callback : second) ids.push_back(callback.interaction_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
  // Uses the snapshot's iterators with a standard algorithm. Interaction "2" was answered second,
  // so its distance from begin() is 1.
  EXPECT_EQ(std::find_if(second.begin(), second.end(), [](const auto& c) { return c.interaction_id == "2"; }) -
                second.begin(),
            1);
  // to_vector() is the way to get real copies out of a snapshot, for code that needs a plain
  // vector.
  const std::vector<standin::Callback> copies = second.to_vector();
  EXPECT_EQ(copies[1].body["data"]["content"], "hi");
}

TEST(StandinRest, QueuedResponsesAreUsedOnceInOrderByPrefix) {
  FakeDiscord discord;
  standin::CannedResponse limited;
  limited.status = 429;
  limited.headers = {{"Retry-After", "0.25"}, {"X-RateLimit-Scope", "user"}};
  limited.body = R"({"message":"You are being rate limited.","retry_after":0.25,"global":false})";
  // Two answers are queued under the same method and prefix and are used first in, first out. The
  // three matching posts below therefore see 429, then 500, then the default 204.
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
  // The three answers below are queued for the same route, so each request takes the next one: the
  // first waits, the second closes the connection afterwards and the third is left without an
  // answer.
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
  // A lower bound only, measured from before the request was sent. An upper bound would make the
  // test depend on how loaded the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  auto res = client.exchange(http::verb::get, "/api/v10/gateway");
  EXPECT_EQ(res.result_int(), 200u);
  // The response announces the close in its own header, so a client library can know not to reuse
  // the connection before it sees the end of the stream.
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(client.closed_by_server());

  // A new client is needed, as the answer before closed the first connection. The unanswered
  // request also counts among the recorded ones, which gives 3: delayed, closing and silent.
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
  // Release has to come from another thread because exchange() blocks this one. The thread waits
  // for three recorded requests: the refused PUT, the accepted PUT and the held lookup. The lookup
  // is sent after `start` is taken, so the quiet window that follows fits wholly inside the time
  // measured below.
  std::thread releaser([&] {
    ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord.requests().size() == 3; }));
    std::this_thread::sleep_for(kQuietWindow);  // the client must really be kept waiting
    discord.hold_gateway_lookup(false);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.exchange(http::verb::get, "/api/v10/gateway").result_int(), 200u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kQuietWindow);
  releaser.join();

  // The connection is idle between requests here, so the close reaches the client as the end of
  // the stream and not as a failed answer.
  discord.close_rest_connections();
  EXPECT_TRUE(client.closed_by_server());
}

TEST(StandinTls, GeneratedPkiIsTrustedAndUntrustedIsRefused) {
  // The process id in the name keeps test processes that run at the same time from writing over
  // each other's keys.
  const auto dir = std::filesystem::temp_directory_path() / ("standin-pki-" + std::to_string(::getpid()));
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    // Both calls give a CA file, a certificate and a key. In the untrusted set the certificate
    // does not verify against the CA file handed out with it, so the client code stays the same
    // and just the outcome changes.
    const auto pki = trusted ? standin::TestPki::generate((dir / "ok").string())
                             : standin::TestPki::generate_untrusted((dir / "bad").string());
    standin::Options options;
    options.tls = true;
    options.cert_file = pki.cert_file;
    options.key_file = pki.key_file;
    FakeDiscord discord(options);
    EXPECT_EQ(discord.api_url(), "https://127.0.0.1:" + std::to_string(discord.port()) + "/api/v10");

    // The same certificate has to pass for the address and for the name, as clients under test may
    // dial either.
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
    // The gateway shares the port and the certificate with REST but goes through another client
    // class, so trust and refusal are checked for it separately.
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

// A pool dialled at once: every handshake completes and every request is answered, with the
// handshakes on threads of their own and on the io thread alike; a session's dispatches flow
// meanwhile; and the stand-in ends cleanly while handshakes it accepted have not even begun.
TEST(StandinTls, ManyHandshakesAtOnceAreServedAndPendingOnesEndWithTheStandin) {
  const auto dir = std::filesystem::temp_directory_path() / ("standin-pool-" + std::to_string(::getpid()));
  const auto pki = standin::TestPki::generate(dir.string());
  constexpr int kDialers = 8;
  constexpr int kEach = 4;
  // With 0 the handshakes run on the io thread, with 2 on threads of their own; the expectations
  // are the same for both.
  for (int threads : {0, 2}) {
    SCOPED_TRACE("handshake threads " + std::to_string(threads));
    standin::Options options;
    options.tls = true;
    options.cert_file = pki.cert_file;
    options.key_file = pki.key_file;
    options.handshake_threads = threads;
    auto discord = std::make_unique<FakeDiscord>(options);
    // Without guild traffic the frames after READY are exactly the dispatches made below, so their
    // numbers can be compared one by one.
    discord->set_guild_traffic(false);
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(pki.ca_file);
    ctx.set_verify_mode(ssl::verify_peer);

    WsClient ws(discord->port(), "/?v=10&encoding=json", &ctx);
    ASSERT_FALSE(ws.handshake_error()) << ws.handshake_error().message();
    ASSERT_EQ(ws.read().value_or(Json())["op"], 10);
    ws.send(Json{{"op", 2}, {"d", {{"token", "t"}, {"intents", 513}, {"properties", Json::object()}}}});
    ASSERT_EQ(ws.read().value_or(Json())["t"], "READY");

    // Connections that never say hello: their handshakes wait on the io thread's reads.
    asio::io_context idle_ioc;
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 4; ++i) {
      idle.emplace_back(idle_ioc);
      idle.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), discord->port()));
    }

    std::atomic<int> answered{0};
    std::vector<std::thread> dialers;
    // 8 threads with 4 connections each make 32 connections, each with a handshake and a request
    // of its own. A dialer that fails to connect just goes on; the shortfall then shows in the
    // count of answers.
    for (int d = 0; d < kDialers; ++d) {
      dialers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          HttpClient client(discord->port(), &ctx);
          if (client.connect_error()) continue;
          if (client.exchange(http::verb::get, "/api/v10/gateway").result() == http::status::ok) ++answered;
        }
      });
    }
    std::vector<std::int64_t> seqs;
    // dispatch() returns the sequence number it gave the event. The frames are sent while the
    // dialers are busy and are read after the join, where each must carry the number returned
    // here, in the same order.
    for (int i = 0; i < 20; ++i) seqs.push_back(discord->dispatch("MESSAGE_CREATE", Json{{"id", std::to_string(i)}}));
    for (auto& dialer : dialers) dialer.join();
    EXPECT_EQ(answered.load(), kDialers * kEach);
    // Neither the gateway connection nor the four idle sockets are counted as REST connections, so
    // the number matches the dialers' 32 exactly.
    EXPECT_EQ(discord->rest_connections(), kDialers * kEach);
    for (std::int64_t seq : seqs) {
      const auto frame = ws.read();
      ASSERT_TRUE(frame) << ws.error().message();
      EXPECT_EQ((*frame)["s"], seq);
    }
    discord.reset();
  }
  std::filesystem::remove_all(dir);
}

TEST(StandinGateway, HelloIdentifyReadyDispatchAndResumeWithReplay) {
  standin::Options options;
  // An unusual interval, so that finding it in the Hello shows that the option was used and not a
  // default.
  options.heartbeat_interval = 1234ms;
  options.token = standin::token_for(standin::kApplicationId);
  FakeDiscord discord(options);
  discord.set_guild_traffic(false);  // only what this test dispatches, so seqs are exact

  WsClient ws(discord.port());
  ASSERT_FALSE(ws.handshake_error()) << ws.handshake_error().message();
  auto hello = ws.read();
  ASSERT_TRUE(hello);
  // A Hello is not a dispatch, so `s` and `t` are present but null; comparing the whole object
  // also catches extra fields.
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
  EXPECT_EQ(d["resume_gateway_url"], discord.resume_gateway_url());
  EXPECT_NE(discord.resume_gateway_url(), discord.gateway_url());
  EXPECT_EQ(d["shard"], Json::array({0, 1}));
  // The application id in READY follows from the token: here it was made from kApplicationId, and
  // another test identifies with token_for(7) and finds "7".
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
  // What is recorded is each Heartbeat's `d`, the last sequence number the client has seen, not
  // the whole payload.
  EXPECT_EQ(discord.heartbeats(), std::vector<Json>{1});

  // READY took number 1, so the first dispatch of the session is number 2.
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
  // The Resume names 2 as the last number seen. The two dispatches made while the connection was
  // down come back as 3 and 4, and RESUMED takes the next number, 5.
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
      // Tells an orderly WebSocket close from a timeout or a dropped connection, for which read()
      // returns nullopt just the same.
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
  // Set before the connection is made. Afterwards READY, GUILD_CREATE and the dispatch below all
  // arrive through inflate().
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
  // Equality with the object that was dispatched shows that compression and inflation lost
  // nothing.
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
  // Sent as a text frame: read() would have tried to inflate a binary one, and the op would not
  // have come out as 42.
  discord.send_raw("{\"op\":42}", false);
  EXPECT_EQ(ws.read().value_or(Json())["op"], 42);

  discord.set_ack_heartbeats(false);
  ws.send(Json{{"op", 1}, {"d", nullptr}});
  // This read times out and so ends the client's connection, which is why the checks that follow
  // open connections of their own.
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
  // The upgrade itself has to succeed; what is held back is the first message after it.
  ASSERT_FALSE(quiet.handshake_error());
  EXPECT_FALSE(quiet.read(kQuietWindow)) << "Hello was withheld";

  discord.set_gateway_enabled(false);
  // Taken just before the refused attempt, so the comparison below shows that a refused upgrade
  // does not count as a gateway connection.
  const int accepted = discord.gateway_connections();
  WsClient refused(discord.port());
  EXPECT_TRUE(refused.handshake_error());
  EXPECT_EQ(discord.gateway_connections(), accepted);
}

// A gateway connection driven byte by byte, to see what the stand-in puts on the wire (a bare
// close frame, a reset, silence) where a WebSocket library would hide it or answer for us.
class RawWs {
 public:
  explicit RawWs(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string upgrade =
        "GET /?v=10&encoding=json HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    asio::write(socket_, asio::buffer(upgrade));
    // Reads until the blank line that ends the response header. If the server stays silent or
    // closes, the constructor returns with an empty status line, which a test can check.
    while (pending_.find("\r\n\r\n") == std::string::npos)
      if (!read_some(kIoTimeout)) return;
    // The Hello may arrive in the same read as the response header, so just the header is removed
    // and the rest stays in pending_ for frame().
    const auto end = pending_.find("\r\n\r\n") + 4;
    status_line_ = pending_.substr(0, pending_.find("\r\n"));
    pending_.erase(0, end);
  }

  const std::string& status_line() const { return status_line_; }
  beast::error_code error() const { return ec_; }

  // One whole server frame (server frames are unmasked): opcode and payload; nullopt when none
  // came within `timeout` or the connection ended (error() says which).
  std::optional<std::pair<unsigned, std::string>> frame(std::chrono::milliseconds timeout = kIoTimeout) {
    // Tries to cut one frame from what has been received and reads more when it is incomplete.
    // Bytes past the frame stay in pending_ for the next call, so two frames that arrive together
    // come out one at a time.
    for (;;) {
      if (pending_.size() >= 2) {
        std::size_t length = static_cast<unsigned char>(pending_[1]) & 0x7F;
        std::size_t pos = 2;
        // A seven-bit length of 126 means that the real length is in the next two bytes, high byte
        // first: 0x01 0x2C is 1 x 256 + 44 = 300. While those two bytes are missing `pos` stays 2,
        // so the check below fails and more is read. This form reaches 65535 bytes; the eight-byte
        // form is not handled.
        if (length == 126 && pending_.size() >= 4) {
          length = (std::size_t{static_cast<unsigned char>(pending_[2])} << 8) |
                   static_cast<unsigned char>(pending_[3]);
          pos = 4;
        }
        if (length < 126 || pos == 4) {
          if (pending_.size() >= pos + length) {
            // Keeps the low four bits, the opcode, and drops the flag that marks the last
            // fragment. Fragments are not joined; each frame is returned as it came.
            const unsigned opcode = static_cast<unsigned char>(pending_[0]) & 0x0F;
            std::string payload = pending_.substr(pos, length);
            pending_.erase(0, pos + length);
            return std::make_pair(opcode, payload);
          }
        }
      }
      if (!read_some(timeout)) return std::nullopt;
    }
  }

  // A client frame as RFC 6455 5.3 requires: masked (with a fixed key; any key will do).
  void send_frame(unsigned opcode, const std::string& payload) {
    // The frame is written with at most a two-byte length, which ends at 65535. ASSERT_LT returns
    // from the function when it fails, so such a payload is not sent at all.
    ASSERT_LT(payload.size(), 65536u);
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string out;
    // 0x80 marks the frame as the last fragment, so each message is a single frame. In the length
    // byte below the same bit says that the payload is masked.
    out.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      out.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      out.push_back(static_cast<char>(0x80 | 126));
      // High byte first: a payload of 300 bytes gives 0x01 and 0x2C.
      out.push_back(static_cast<char>(payload.size() >> 8));
      out.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    out.append(reinterpret_cast<const char*>(mask), 4);
    // Each byte is combined with the key byte at its index modulo 4. A JSON text starts with '{',
    // 0x7B, which becomes 0x7B ^ 0x12 = 0x69 on the wire; the server applies the same key again to
    // get the text back.
    for (std::size_t i = 0; i < payload.size(); ++i)
      out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    // The error goes to ec_ instead of being thrown, so a connection the server has reset does not
    // end the test with an exception.
    asio::write(socket_, asio::buffer(out), ec_);
  }
  void send_text(const Json& payload) { send_frame(0x1, payload.dump()); }
  void send_close(std::uint16_t code) {
    // The close payload starts with the code, high byte first: 4000 is 0x0FA0, sent as 0x0F and
    // 0xA0. No reason text follows.
    send_frame(0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)});
  }

 private:
  bool read_some(std::chrono::milliseconds timeout) {
    // `chunk` and `got` are locals that the pending read writes to, so the read has to be finished
    // before this function returns, on the timeout path too.
    std::array<char, 4096> chunk;
    std::optional<std::size_t> got;
    socket_.async_read_some(asio::buffer(chunk), [&](beast::error_code e, std::size_t n) {
      ec_ = e;
      got = n;
    });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!got) {
      // cancel() aborts the read and the following run() lets its handler finish. The socket stays
      // open, unlike in WsClient::read(), so a test can watch for silence and then use the
      // connection again. ec_ is set afterwards, to replace the abort with a timeout.
      socket_.cancel();
      ioc_.restart();
      ioc_.run();
      ec_ = asio::error::timed_out;
      return false;
    }
    if (ec_) return false;
    pending_.append(chunk.data(), *got);
    return true;
  }

  // Declared before socket_, which is constructed on it and has to be destroyed first.
  asio::io_context ioc_;
  tcp::socket socket_;
  std::string pending_;
  std::string status_line_;
  beast::error_code ec_;
};

TEST(StandinGateway, CloseAndResetSendsTheCodeThenResetsWithoutWaiting) {
  FakeDiscord discord;
  {
    RawWs raw(discord.port());
    ASSERT_EQ(raw.status_line(), "HTTP/1.1 101 Switching Protocols");
    ASSERT_EQ(raw.frame().value_or(std::make_pair(0u, std::string())).first, 0x1u);  // Hello
    discord.close_gateway_and_reset(4000, "Unknown error.");
    auto close = raw.frame();
    ASSERT_TRUE(close) << raw.error().message();
    EXPECT_EQ(close->first, 0x8u);
    // The first two bytes are the code, 0x0F x 256 + 0xA0 = 4000, and the reason text follows. The
    // explicit length 2 states that exactly these two bytes are taken from the literal.
    EXPECT_EQ(close->second, std::string("\x0f\xa0", 2) + "Unknown error.");
    // A plain close would wait for the answer; here the very next thing is the reset.
    EXPECT_FALSE(raw.frame());
    // Nothing was sent by this client after the close frame arrived, so the reset cannot be a
    // reaction to an answer.
    EXPECT_EQ(raw.error(), asio::error::connection_reset) << raw.error().message();
  }
  // A WebSocket library still reads the code before the reset ends the connection.
  WsClient ws(discord.port());
  identify(ws, standin::token_for(1));
  discord.close_gateway_and_reset(4009, "Session timed out.");
  EXPECT_FALSE(ws.read());
  EXPECT_EQ(ws.close_reason().code, 4009);
  EXPECT_EQ(ws.close_reason().reason, "Session timed out.");
  EXPECT_FALSE(discord.session_ready());
}

TEST(StandinGateway, FrozenConnectionStaysOpenAndAnswersNothing) {
  FakeDiscord discord;
  RawWs raw(discord.port());
  ASSERT_TRUE(raw.frame());  // Hello
  raw.send_text(identify_payload(standin::token_for(1)));
  auto ready = raw.frame();
  ASSERT_TRUE(ready);
  EXPECT_EQ(Json::parse(ready->second)["t"], "READY");
  // The guild's GUILD_CREATE follows READY; read it so that only later frames count.
  EXPECT_EQ(Json::parse(raw.frame().value_or(std::make_pair(0u, std::string("{}"))).second)["t"],
            "GUILD_CREATE");
  ASSERT_TRUE(discord.session_ready());

  discord.freeze_gateway();
  EXPECT_FALSE(discord.session_ready());
  // A dispatch made while the connection is frozen is still numbered and kept: READY was 1 and
  // GUILD_CREATE 2, so this one is 3. The Resume further down names 2 and gets it back.
  discord.dispatch("INTERACTION_CREATE", Json{{"id", "1"}});
  discord.send_heartbeat_request();
  raw.send_text(Json{{"op", 1}, {"d", 2}});
  raw.send_close(4000);
  // Four things that would normally put a frame on the wire precede this: a dispatch, a heartbeat
  // request, a Heartbeat to acknowledge and a close to answer. One quiet window covers them all.
  EXPECT_FALSE(raw.frame(kQuietWindow)) << "a frozen connection sends nothing";
  EXPECT_EQ(raw.error(), asio::error::timed_out) << "and keeps the TCP connection up";
  // What it received is still recorded, so tests can see what the client tried.
  EXPECT_TRUE(FakeDiscord::wait_until([&] { return discord.heartbeats() == std::vector<Json>{2}; }));
  EXPECT_EQ(discord.client_close_codes(), std::vector<std::uint16_t>{4000});

  // The next connection is served as usual and resumes the session with the missed dispatch.
  WsClient again(discord.port());
  ASSERT_TRUE(again.read());  // Hello
  again.send(Json{{"op", 6}, {"d", {{"token", "t"}, {"session_id", discord.session_id()}, {"seq", 2}}}});
  auto replayed = again.read();
  ASSERT_TRUE(replayed);
  EXPECT_EQ((*replayed)["t"], "INTERACTION_CREATE");
  EXPECT_EQ(again.read().value_or(Json())["t"], "RESUMED");
  again.send(Json{{"op", 1}, {"d", 3}});
  EXPECT_EQ(again.read().value_or(Json())["op"], 11);
  // Possible because a timeout in RawWs leaves the socket open. The new connection being served
  // must not bring the frozen one back to life.
  EXPECT_FALSE(raw.frame(kQuietWindow)) << "the frozen one stays silent";
}

// A zombie as the client sees it: the connection keeps delivering dispatches but acknowledges no
// Heartbeat; the one the client opens next acknowledges again.
TEST(StandinGateway, ConnectionThatStopsAckingStillDeliversAndTheNextAcks) {
  FakeDiscord discord;
  WsClient zombie(discord.port());
  identify(zombie, standin::token_for(1));
  zombie.send(Json{{"op", 1}, {"d", 1}});
  EXPECT_EQ(zombie.read().value_or(Json())["op"], 11);

  discord.stop_acking_gateway();
  zombie.send(Json{{"op", 1}, {"d", 2}});
  // The Heartbeat was sent before this dispatch. If an ACK were coming, it would be expected ahead
  // of the dispatch, so reading the dispatch first shows that the ACK was left out without waiting
  // for a timeout.
  const auto seq = discord.dispatch("INTERACTION_CREATE", Json{{"id", "1"}});
  const auto delivered = zombie.read();
  ASSERT_TRUE(delivered);
  EXPECT_EQ((*delivered)["t"], "INTERACTION_CREATE") << "the dispatch comes, the ACK before it does not";
  EXPECT_EQ((*delivered)["s"], seq);
  EXPECT_TRUE(discord.session_ready());

  WsClient next(discord.port());
  ASSERT_TRUE(next.read());  // Hello
  next.send(Json{{"op", 1}, {"d", 3}});
  EXPECT_EQ(next.read().value_or(Json())["op"], 11);
  // Sent after the other connection was acknowledged, to show that the setting belongs to the
  // connection and is not lifted when a new one is made.
  zombie.send(Json{{"op", 1}, {"d", 4}});
  // Last, as a read that times out closes the test's end of the connection.
  EXPECT_FALSE(zombie.read(kQuietWindow)) << "no ACK on the zombie connection, before the next one or after";
}

TEST(StandinGateway, HeartbeatTimesAreRecordedInOrderAcrossConnections) {
  FakeDiscord discord;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
      windows;
  for (int connection = 0; connection < 2; ++connection) {
    WsClient ws(discord.port());
    identify(ws, standin::token_for(1));
    for (int beat = 0; beat < 2; ++beat) {
      const auto before = std::chrono::steady_clock::now();
      ws.send(Json{{"op", 1}, {"d", nullptr}});
      Json ack;
      while (ack["op"] != 11) ack = ws.read().value_or(Json{{"op", 11}, {"lost", true}});
      ASSERT_FALSE(ack.contains("lost"));
      windows.emplace_back(before, std::chrono::steady_clock::now());
    }
  }
  const auto times = discord.heartbeat_times();
  ASSERT_EQ(times.size(), windows.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_GE(times[i], windows[i].first) << i;
    EXPECT_LE(times[i], windows[i].second) << i;
  }
}

// What Discord sends a bot with intents 513 beside interactions: GUILD_CREATE after READY, a
// MESSAGE_CREATE for each message an answer posts, a MESSAGE_UPDATE for each edit; numbered and
// replayed like any dispatch.
TEST(StandinGateway, GuildTrafficFollowsReadyAndAnswers) {
  FakeDiscord discord;
  WsClient ws(discord.port());
  ASSERT_TRUE(ws.read());  // Hello
  ws.send(identify_payload(standin::token_for(standin::kApplicationId)));
  auto ready = ws.read();
  ASSERT_TRUE(ready);
  // READY lists the guild as a stub marked unavailable; the full object follows in GUILD_CREATE,
  // where `unavailable` turns false.
  EXPECT_EQ((*ready)["d"]["guilds"], Json::parse(R"([{"id":"290926798626357999","unavailable":true}])"));
  auto guild = ws.read();
  ASSERT_TRUE(guild);
  EXPECT_EQ((*guild)["t"], "GUILD_CREATE");
  EXPECT_EQ((*guild)["s"], 2);
  const Json& g = (*guild)["d"];
  EXPECT_EQ(g["id"], standin::kGuildId);
  EXPECT_EQ(g["unavailable"], false);
  for (const char* key : {"channels", "roles", "members", "emojis", "stickers", "threads", "presences",
                          "voice_states", "stage_instances", "guild_scheduled_events", "soundboard_sounds"})
    EXPECT_TRUE(g[key].is_array()) << key;
  EXPECT_EQ(g["members"][0]["user"]["id"], std::to_string(standin::kApplicationId));
  // Bounds on the default size, 2 to 8 KiB, so that the event stays realistic without slowing down
  // tests that do not care about it.
  EXPECT_GE(g.dump().size(), 2048u);
  EXPECT_LE(g.dump().size(), 8192u);

  HttpClient rest(discord.port());
  auto answer = [&](const std::string& id, const std::string& token, const Json& body) {
    auto res = rest.exchange(http::verb::post, "/api/v10/interactions/" + id + "/" + token + "/callback",
                             body.dump());
    EXPECT_EQ(res.result_int(), 204u);
  };
  // Replaces a missing frame by an object whose `t` is "nothing", so a failed comparison says what
  // went wrong.
  auto next = [&] { return ws.read().value_or(Json{{"t", "nothing"}}); };

  // A type 4 answer to a command posts the poll: MESSAGE_CREATE with what was sent.
  const standin::Member anna{"111", "anna", "Anna B"};
  discord.dispatch("INTERACTION_CREATE",
                   standin::command_interaction("501", "tok1", "schedule", "friday", anna));
  EXPECT_EQ(next()["t"], "INTERACTION_CREATE");
  const Json buttons = Json::parse(
      R"([{"type":1,"components":[{"type":2,"style":1,"label":"I will attend","custom_id":"attend"}]}])");
  answer("501", "tok1",
         Json{{"type", 4}, {"data", {{"content", "Will you attend?"}, {"components", buttons}}}});
  Json created = next();
  ASSERT_EQ(created["t"], "MESSAGE_CREATE");
  // The numbers so far: READY 1, GUILD_CREATE 2, the interaction 3 and the message it led to 4.
  // Message events take numbers from the same sequence as other dispatches.
  EXPECT_EQ(created["s"], 4);
  const Json& m = created["d"];
  EXPECT_TRUE(m["id"].is_string());
  EXPECT_EQ(m["content"], "Will you attend?");
  EXPECT_EQ(m["components"], buttons);
  EXPECT_EQ(m["type"], 20);
  EXPECT_EQ(m["channel_id"], standin::kChannelId);
  EXPECT_EQ(m["guild_id"], standin::kGuildId);
  EXPECT_EQ(m["author"]["id"], std::to_string(standin::kApplicationId));
  EXPECT_EQ(m["author"]["bot"], true);
  EXPECT_EQ(m["interaction_metadata"]["id"], "501");
  EXPECT_EQ(m["interaction_metadata"]["user"]["id"], "111");
  EXPECT_TRUE(m["timestamp"].is_string());
  EXPECT_TRUE(m["edited_timestamp"].is_null());
  const std::string poll_id = m["id"];

  // A type 7 answer to a click on it edits it: MESSAGE_UPDATE with the new content.
  discord.dispatch("INTERACTION_CREATE", standin::component_interaction("502", "tok2", "attend", poll_id,
                                                                        "Will you attend?", anna));
  EXPECT_EQ(next()["t"], "INTERACTION_CREATE");
  answer("502", "tok2", Json{{"type", 7}, {"data", {{"content", "Will you attend?\nAttending:\nanna"}}}});
  Json updated = next();
  ASSERT_EQ(updated["t"], "MESSAGE_UPDATE");
  EXPECT_EQ(updated["d"]["id"], poll_id);
  EXPECT_EQ(updated["d"]["content"], "Will you attend?\nAttending:\nanna");
  EXPECT_TRUE(updated["d"]["edited_timestamp"].is_string());
  EXPECT_EQ(updated["d"]["components"][0]["components"][0]["custom_id"], "attend");  // kept

  // No message event: an ephemeral answer, a DM, an interaction never dispatched, a second answer
  // (refused 40060), a wrong token, an answer Discord refused.
  discord.dispatch("INTERACTION_CREATE", standin::command_interaction("503", "tok3", "schedule", "", anna));
  discord.dispatch("INTERACTION_CREATE",
                   standin::command_interaction("504", "tok4", "schedule", "x", anna, /*in_guild=*/false));
  discord.dispatch("INTERACTION_CREATE", standin::command_interaction("505", "tok5", "schedule", "x", anna));
  discord.dispatch("INTERACTION_CREATE", standin::command_interaction("506", "tok6", "schedule", "x", anna));
  // Takes the four interaction frames off the connection first, so that anything read after the
  // answers below was caused by them.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next()["t"], "INTERACTION_CREATE");
  answer("503", "tok3", Json{{"type", 4}, {"data", {{"content", "bad date"}, {"flags", 64}}}});
  answer("504", "tok4", Json{{"type", 4}, {"data", {{"content", "dm"}}}});
  answer("999", "tok9", Json{{"type", 4}, {"data", {{"content", "who"}}}});
  EXPECT_EQ(rest.exchange(http::verb::post, "/api/v10/interactions/501/tok1/callback",
                          R"({"type":4,"data":{"content":"again"}})")
                .result_int(),
            400u);
  answer("505", "wrong", Json{{"type", 4}, {"data", {{"content", "wrong token"}}}});
  standin::CannedResponse refused;
  refused.status = 400;
  refused.body = R"({"message":"Invalid Form Body","code":50035})";
  discord.queue_response("POST", "/api/v10/interactions/506/", refused);
  rest.exchange(http::verb::post, "/api/v10/interactions/506/tok6/callback", R"({"type":4,"data":{}})");
  // Frames arrive in the order of their numbers, so a marker sent last settles the matter: if it
  // is the next frame read, none of the answers above produced an event. This is quicker and
  // firmer than waiting for silence.
  const auto marker = discord.dispatch("TYPING_START", Json::object());
  Json after = next();
  EXPECT_EQ(after["t"], "TYPING_START") << after.dump();
  EXPECT_EQ(after["s"], marker);

  // Another member's message: no content without the Message Content intent.
  const auto member_seq = discord.dispatch_member_message();
  Json other = next();
  EXPECT_EQ(other["s"], member_seq);
  EXPECT_EQ(other["t"], "MESSAGE_CREATE");
  EXPECT_EQ(other["d"]["content"], "");
  EXPECT_NE(other["d"]["author"]["id"], std::to_string(standin::kApplicationId));
  EXPECT_FALSE(other["d"]["author"].contains("bot"));

  // A Resume replays the message events with the rest.
  discord.drop_gateway();
  EXPECT_FALSE(ws.read());
  WsClient again(discord.port());
  ASSERT_TRUE(again.read());
  again.send(Json{{"op", 6}, {"d", {{"token", "t"}, {"session_id", discord.session_id()}, {"seq", 1}}}});
  std::vector<std::string> replayed;
  // The Resume names 1, so the replay runs from 2 to the member's message, and RESUMED takes the
  // number after it. An entry's index is its number minus 2: index 0 is the GUILD_CREATE, 2 the
  // MESSAGE_CREATE numbered 4, and 4 the MESSAGE_UPDATE numbered 6.
  for (std::int64_t seq = 2; seq <= member_seq + 1; ++seq) {
    auto frame = again.read();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["s"], seq);
    replayed.push_back((*frame)["t"]);
  }
  EXPECT_EQ(replayed[0], "GUILD_CREATE");
  EXPECT_EQ(replayed[2], "MESSAGE_CREATE");
  EXPECT_EQ(replayed[4], "MESSAGE_UPDATE");
  EXPECT_EQ(replayed.back(), "RESUMED");
}

TEST(StandinGateway, GuildTrafficSizeAndSwitch) {
  FakeDiscord discord;
  constexpr std::size_t kBig = std::size_t{3} * 1024 * 1024;
  discord.set_guild_create_bytes(kBig);
  {
    WsClient ws(discord.port());
    ASSERT_TRUE(ws.read());
    // Written out instead of calling identify(), which reads the GUILD_CREATE and throws it away,
    // while this test needs to look at it.
    ws.send(identify_payload(standin::token_for(1)));
    ASSERT_TRUE(ws.read());  // READY
    auto guild = ws.read();
    ASSERT_TRUE(guild) << ws.error().message();
    const std::size_t size = (*guild)["d"].dump().size();
    // The size may be off by a twentieth either way: 3145728 bytes, give or take 157286, so
    // between 2988442 and 3303014.
    EXPECT_GE(size, kBig - kBig / 20);
    EXPECT_LE(size, kBig + kBig / 20);
    // The count is one more than the number of members listed, so a client must not expect the two
    // to be equal.
    EXPECT_EQ((*guild)["d"]["member_count"], (*guild)["d"]["members"].size() + 1);
    EXPECT_EQ((*guild)["d"]["large"], true);
  }
  discord.set_guild_traffic(false);
  WsClient ws(discord.port());
  Json ready = identify(ws, standin::token_for(1));
  EXPECT_EQ(ready["d"]["guilds"], Json::array());
  discord.dispatch("INTERACTION_CREATE", standin::command_interaction("7", "t7", "schedule", "x", {}));
  EXPECT_EQ(ws.read().value_or(Json())["t"], "INTERACTION_CREATE");
  HttpClient rest(discord.port());
  rest.exchange(http::verb::post, "/api/v10/interactions/7/t7/callback",
                R"({"type":4,"data":{"content":"x"}})");
  EXPECT_EQ(discord.callbacks().size(), 1u);
  EXPECT_FALSE(ws.read(kQuietWindow)) << "no MESSAGE_CREATE with the traffic off";
  // READY was 1 and the interaction 2. The answer's message was not just left unsent, it took no
  // number either.
  EXPECT_EQ(discord.last_seq(), 2);
}

// The floor client (bench/floor_client.cpp) answers clicks from a scan of the frame text, not a
// parse: on frames exactly as the stand-in writes them, with the nested message, its
// interaction_metadata and components, it must find the interaction's own id and token.
TEST(StandinPayloads, FloorScanFindsTheInteractionsOwnFields) {
  FakeDiscord discord;
  // Guards `frames`, which the observer appends to and the test body reads further down.
  std::mutex mu;
  std::vector<std::string> frames;
  discord.set_dispatch_observer(
      [&](std::int64_t, const std::string& frame, std::chrono::steady_clock::time_point) {
        std::lock_guard lock(mu);
        frames.push_back(frame);
      });
  WsClient ws(discord.port());
  identify(ws, standin::token_for(1));
  discord.dispatch("INTERACTION_CREATE", standin::command_interaction("601", "tok-601", "schedule", "x", {}));
  ASSERT_TRUE(ws.read());
  HttpClient rest(discord.port());
  // The body holds traps for a scan that looks for text instead of structure: escaped quotes and a
  // backslash in the content, and a component with an "id" of its own.
  rest.exchange(
      http::verb::post, "/api/v10/interactions/601/tok-601/callback",
      R"({"type":4,"data":{"content":"poll \"text\"\\","components":[{"type":1,"components":[{"type":2,"custom_id":"attend","id":"99"}]}]}})");
  ASSERT_TRUE(ws.read());  // MESSAGE_CREATE
  // Here the text carries quotes, a line break, a backslash and unbalanced braces, and the nested
  // message has an id that differs from the interaction's.
  discord.dispatch("INTERACTION_CREATE",
                   standin::component_interaction("602", "tok-602", "attend", "1200000000000000000",
                                                  "Will you attend?\n\"quoted\" \\ and }{", {}));
  ASSERT_TRUE(ws.read());

  std::lock_guard lock(mu);
  std::vector<std::pair<std::string, std::string>> found;  // (t, "id token") of each frame
  for (const auto& frame : frames) {
    static constexpr std::array<std::string_view, 4> kFrameKeys{"op", "s", "t", "d"};
    std::array<std::optional<std::string_view>, 4> f;
    // The results are stored in the order of the keys, so f[0] is op, f[1] s, f[2] t and f[3] d.
    // Each is a view of the raw JSON text of that member.
    ASSERT_TRUE(jsonscan::members(frame, kFrameKeys, f)) << frame.substr(0, 200);
    // The observer is given dispatches, which have op 0; the Hello is not among the frames.
    ASSERT_EQ(jsonscan::to_int(f[0]), 0);
    const std::string t(jsonscan::unquote(f[2]).value_or("?"));
    if (t != "INTERACTION_CREATE") {
      found.emplace_back(t, "");
      continue;
    }
    static constexpr std::array<std::string_view, 2> kKeys{"id", "token"};
    std::array<std::optional<std::string_view>, 2> d;
    // Scans just the text of `d`, so an id or token of its own level is wanted and those of the
    // nested message have to be skipped.
    ASSERT_TRUE(jsonscan::members(*f[3], kKeys, d));
    found.emplace_back(t, std::string(jsonscan::unquote(d[0]).value_or("")) + " " +
                              std::string(jsonscan::unquote(d[1]).value_or("")));
    if (t == "INTERACTION_CREATE" && jsonscan::member(*f[3], "message")) {
      const auto message = *jsonscan::member(*f[3], "message");
      EXPECT_EQ(jsonscan::string_member(message, "id"), "1200000000000000000");
      // The scan gives string contents as they stand in the frame, escapes included: the line
      // break is still a backslash and an n here, hence the raw literal.
      EXPECT_EQ(jsonscan::string_member(message, "content"), R"(Will you attend?\n\"quoted\" \\ and }{)");
    }
  }
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{{"READY", ""},
                                                                     {"GUILD_CREATE", ""},
                                                                     {"INTERACTION_CREATE", "601 tok-601"},
                                                                     {"MESSAGE_CREATE", ""},
                                                                     {"INTERACTION_CREATE", "602 tok-602"}}));
}

TEST(StandinPayloads, InteractionsAreShapedLikeDiscords) {
  standin::Member user{"111", "anna", "Anna B"};
  Json guild = standin::command_interaction("9", "tok", "schedule", "Friday 8pm", user, true, 8);
  EXPECT_EQ(guild["type"], 2);
  EXPECT_EQ(guild["data"]["name"], "schedule");
  EXPECT_EQ(guild["data"]["options"], Json::parse(R"([{"name":"date","type":3,"value":"Friday 8pm"}])"));
  EXPECT_EQ(guild["member"]["user"]["username"], "anna");
  EXPECT_EQ(guild["member"]["user"]["global_name"], "Anna B");
  EXPECT_EQ(guild["member"]["permissions"], "8");
  EXPECT_EQ(guild["guild_id"], standin::kGuildId);
  // In a guild the user sits inside `member`; in a direct message, checked next, it is at the top
  // level, with neither `member` nor `guild_id`.
  EXPECT_FALSE(guild.contains("user"));

  // nullopt means that the command was called without its option, and then `options` is absent
  // altogether, not an empty list.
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
  EXPECT_EQ(click["message"]["interaction_metadata"]["user"]["id"], "111");
  for (const char* key : {"app_permissions", "entitlements", "authorizing_integration_owners", "context",
                          "attachment_size_limit", "guild", "channel", "locale", "guild_locale"})
    EXPECT_TRUE(click.contains(key)) << key;
  for (const char* key : {"global_name", "avatar_decoration_data", "collectibles", "primary_guild", "clan",
                          "display_name_styles"})
    EXPECT_TRUE(click["member"]["user"].contains(key)) << key;
  // With component type 3 the data gains a `values` list, empty here; the button above has no such
  // key, as the exact comparison of its data shows.
  Json select = standin::component_interaction("10", "tok2", "pick", "1", "", user, true, 3);
  EXPECT_EQ(select["data"]["values"], Json::array());

  // token_for: base64 of the decimal id, no padding, then two filler parts.
  const std::string token = standin::token_for(53908232506183680);
  // The id has 17 digits, so its base64 form would be 24 characters with one padding sign; without
  // it 23 remain.
  EXPECT_EQ(token.substr(0, token.find('.')), "NTM5MDgyMzI1MDYxODM2ODA");
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  EXPECT_EQ(token.size() - token.rfind('.') - 1, 27u);
}

// ---------------- answers held as Discord holds them ----------------

Json resume_payload(const std::string& session, std::int64_t seq, const std::string& token = "t") {
  return Json{{"op", 6}, {"d", {{"token", token}, {"session_id", session}, {"seq", seq}}}};
}

// The answer to a Resume that cannot be honoured. `d` is false, meaning that the session cannot be
// resumed and the client has to identify anew.
const Json kInvalidSession{{"op", 9}, {"d", false}, {"s", nullptr}, {"t", nullptr}};

// Waits, without a bare sleep, until `d` has passed since `from`.
void wait_past(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::duration d) {
  // Polls until strictly more than `d` has passed, with a limit of 30 s, so `d` has to stay well
  // below that. ASSERT_TRUE returns from this helper alone; the calling test goes on with the
  // failure recorded.
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return std::chrono::steady_clock::now() - from > d; }, 30s));
}

std::string callback_target(const std::string& id, const std::string& token) {
  return "/api/v10/interactions/" + id + "/" + token + "/callback";
}

TEST(StandinRest, DelayHoldsRequestsSideBySideAndAddsToACannedDelay) {
  constexpr auto kDelay = 500ms;  // long against loopback, so twice it proves the holds overlap
  FakeDiscord discord;
  discord.set_rest_delay(kDelay);
  standin::CannedResponse canned;
  canned.delay = kDelay / 2;
  canned.body = "{}";
  // Queued under the longer path, so the two plain lookups do not use it up. Its own 250 ms come
  // on top of the general 500 ms, which makes 750 ms for that request.
  discord.queue_response("GET", "/api/v10/gateway/bot", canned);

  // The connections are made before the clock starts, so the times below cover the requests and
  // not the dialling.
  HttpClient a(discord.port()), b(discord.port()), c(discord.port());
  const auto start = std::chrono::steady_clock::now();
  // Each is written by one thread and read here after that thread was joined, so no lock is
  // needed.
  std::chrono::steady_clock::time_point a_done, c_done;
  std::thread other([&] {
    EXPECT_EQ(a.exchange(http::verb::get, "/api/v10/gateway").result_int(), 200u);
    a_done = std::chrono::steady_clock::now();
  });
  std::thread canned_one([&] {
    EXPECT_EQ(c.exchange(http::verb::get, "/api/v10/gateway/bot").body(), "{}");
    c_done = std::chrono::steady_clock::now();
  });
  EXPECT_EQ(b.exchange(http::verb::get, "/api/v10/gateway").result_int(), 200u);
  const auto b_done = std::chrono::steady_clock::now();
  other.join();
  canned_one.join();
  EXPECT_GE(a_done - start, kDelay);
  EXPECT_GE(b_done - start, kDelay);
  EXPECT_GE(c_done - start, kDelay + canned.delay);
  // Held one after another, the two plain ones would take 2 x kDelay.
  EXPECT_LT(std::max(a_done, b_done) - start, 2 * kDelay);
  EXPECT_EQ(discord.rest_connections(), 3);
}

TEST(StandinRest, InteractionWindowRunsFromTheDispatchAndIsCheckedOnArrival) {
  constexpr auto kWindow = 300ms;
  FakeDiscord discord;
  discord.set_guild_traffic(false);
  discord.set_interaction_window(kWindow);
  struct Case {
    const char* name;
    bool dispatched;
    bool late;                          // posted after the window
    std::chrono::milliseconds hold;     // REST delay while it is answered
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"in time", true, false, 0ms, 204},
      {"in time, answered after a hold past the window", true, false, 2 * kWindow, 204},
      {"late", true, true, 0ms, 404},
      {"never dispatched, late", false, true, 0ms, 204},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(900 + ++n);
    // Taken before the dispatch, so it is slightly earlier than the start of the window. The wait
    // of 450 ms from here leaves 150 ms of room for that difference.
    const auto t0 = std::chrono::steady_clock::now();
    if (c.dispatched) discord.dispatch("INTERACTION_CREATE", standin::command_interaction(id, "tk", "schedule", "x", {}));
    if (c.late) wait_past(t0, kWindow + kWindow / 2);
    discord.set_rest_delay(c.hold);
    HttpClient rest(discord.port());
    auto res = rest.exchange(http::verb::post, callback_target(id, "tk"), R"({"type":4,"data":{"content":"x"}})");
    discord.set_rest_delay(0ms);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 404) {
      EXPECT_EQ(Json::parse(res.body(), nullptr, false),
                (Json{{"message", "Unknown interaction"}, {"code", 10062}}));
    }
  }
  const auto refused = discord.refused_callbacks();
  ASSERT_EQ(refused.size(), 1u);
  // The ids run from 901, so the third case, the late one, is 903; the other three appear among
  // the accepted callbacks.
  EXPECT_EQ(refused[0].interaction_id, "903");
  EXPECT_EQ(refused[0].code, 10062);
  std::vector<std::string> answered;
  for (const auto& cb : discord.callbacks()) answered.push_back(cb.interaction_id);
  EXPECT_EQ(answered, (std::vector<std::string>{"901", "902", "904"}));
}

TEST(StandinRest, SecondCallbackAndOverlongContentAreRefused) {
  FakeDiscord discord;
  discord.dispatch("INTERACTION_CREATE", standin::command_interaction("71", "tk", "schedule", "x", {}));
  HttpClient rest(discord.port());
  auto post = [&](const std::string& id, const Json& body) {
    return rest.exchange(http::verb::post, callback_target(id, "tk"), body.dump());
  };
  auto with_content = [](const std::string& content) {
    return Json{{"type", 4}, {"data", {{"content", content}}}};
  };
  std::string e_acute_2000;
  for (int i = 0; i < 2000; ++i) e_acute_2000 += "\xC3\xA9";  // 2000 code points, 4000 bytes
  const Json too_long_error = Json::parse(R"({"code": 50035, "message": "Invalid Form Body", "errors": {"data":
      {"content": {"_errors": [{"code": "BASE_TYPE_MAX_LENGTH", "message": "Must be 2000 or fewer in length."}]}}}})");
  struct Case {
    const char* name;
    std::string id;
    Json body;
    unsigned status;
    Json error;  // null: none expected
  };
  // The cases build on each other and have to run in this order. Two overlong answers to 71 are
  // refused and a valid one is then still accepted, which shows that a refusal does not use up the
  // interaction; after that one any further answer gets 40060.
  const std::vector<Case> cases = {
      {"2001 ASCII characters", "71", with_content(std::string(2001, 'a')), 400, too_long_error},
      {"2001 code points", "71", with_content(e_acute_2000 + "a"), 400, too_long_error},
      {"2000 code points in 4000 bytes", "71", with_content(e_acute_2000), 204, nullptr},
      {"second answer", "71", with_content("again"), 400,
       Json{{"message", "Interaction has already been acknowledged."}, {"code", 40060}}},
      {"never dispatched, first", "72", Json{{"type", 6}}, 204, nullptr},
      {"never dispatched, second", "72", Json{{"type", 6}}, 400,
       Json{{"message", "Interaction has already been acknowledged."}, {"code", 40060}}},
      {"2000 ASCII characters", "73", with_content(std::string(2000, 'a')), 204, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(c.id, c.body);
    EXPECT_EQ(res.result_int(), c.status);
    if (!c.error.is_null()) {
      EXPECT_EQ(Json::parse(res.body(), nullptr, false), c.error);
    }
  }
  std::vector<std::pair<std::string, int>> refused;
  for (const auto& r : discord.refused_callbacks()) refused.emplace_back(r.interaction_id, r.code);
  EXPECT_EQ(refused, (std::vector<std::pair<std::string, int>>{
                         {"71", 50035}, {"71", 50035}, {"71", 40060}, {"72", 40060}}));
  const auto callbacks = discord.callbacks();
  // The accepted ones are a single answer each for 71, 72 and 73; refused attempts are listed
  // elsewhere and are not repeated here.
  ASSERT_EQ(callbacks.size(), 3u);
  EXPECT_EQ(callbacks[0].body["data"]["content"], e_acute_2000);
  EXPECT_LE(callbacks[0].answered, std::chrono::steady_clock::now());
}

TEST(StandinRest, MessageTextsFollowAnswersInTheOrderTheyAreAnswered) {
  constexpr auto kHold = 400ms;
  FakeDiscord discord;
  const standin::Member anna{"111", "anna", "Anna B"};
  discord.dispatch("INTERACTION_CREATE", standin::command_interaction("81", "t81", "schedule", "x", anna));
  HttpClient rest(discord.port());
  ASSERT_EQ(rest.exchange(http::verb::post, callback_target("81", "t81"),
                          R"({"type":4,"data":{"content":"Will you attend?","flags":64}})")
                .result_int(),
            204u);
  const auto poll = discord.answer_message_id("81");
  ASSERT_TRUE(poll);
  EXPECT_EQ(discord.message_content(*poll), "Will you attend?");
  EXPECT_FALSE(discord.answer_message_id("82"));
  EXPECT_FALSE(discord.message_content("1"));

  // Two clicks: the first one's answer is held longer, so it is answered, and applied, last.
  discord.dispatch("INTERACTION_CREATE",
                   standin::component_interaction("82", "t82", "attend", *poll, "Will you attend?", anna));
  discord.dispatch("INTERACTION_CREATE",
                   standin::component_interaction("83", "t83", "attend", *poll, "Will you attend?", anna));
  discord.set_rest_delay(kHold);
  HttpClient slow(discord.port());
  std::thread first([&] {
    EXPECT_EQ(slow.exchange(http::verb::post, callback_target("82", "t82"), R"({"type":7,"data":{"content":"A"}})")
                  .result_int(),
              204u);
  });
  // The recorded requests are the answer to 81 and now the slow one for 82. The delay may be
  // changed just when the slow request has arrived, or it would not be held at all.
  ASSERT_TRUE(FakeDiscord::wait_until([&] { return discord.requests().size() == 2; }));
  // Affects requests that arrive from now on; the one already held keeps its 400 ms. That lets the
  // answer to 83 overtake the answer to 82.
  discord.set_rest_delay(0ms);
  EXPECT_EQ(rest.exchange(http::verb::post, callback_target("83", "t83"), R"({"type":7,"data":{"content":"B"}})")
                .result_int(),
            204u);
  // Text is applied when an answer is given, not when it arrives: first "B" from the quick answer,
  // then "A" once the held one is released.
  EXPECT_EQ(discord.message_content(*poll), "B") << "the held one is not applied yet";
  first.join();
  EXPECT_EQ(discord.message_content(*poll), "A");

  // A click on a message the stand-in never saw creates its record; an edit without content
  // keeps the text the click carried.
  discord.dispatch("INTERACTION_CREATE", standin::component_interaction("84", "t84", "attend",
                                                                        "1200000000000000001", "old", anna));
  discord.dispatch("INTERACTION_CREATE", standin::component_interaction("85", "t85", "attend",
                                                                        "1200000000000000002", "kept", anna));
  rest.exchange(http::verb::post, callback_target("84", "t84"), R"({"type":7,"data":{"content":"new"}})");
  // The edit changes the components and has no content, so the text stays as the click carried it.
  rest.exchange(http::verb::post, callback_target("85", "t85"), R"({"type":7,"data":{"components":[]}})");
  EXPECT_EQ(discord.message_content("1200000000000000001"), "new");
  EXPECT_EQ(discord.message_content("1200000000000000002"), "kept");
}

// Edit Original Interaction Response: the message the answer updated takes the new content;
// the errors as Discord gives them; held like any REST answer.
// Discord's edges on the edit: 2,000 code points (not bytes) are applied, one more is not; the
// token edits while it lives and is refused 50027 once it has expired.
TEST(StandinRest, AnEditIsAppliedUpToDiscordsLimitsAndRefusedJustPastThem) {
  constexpr auto kLife = 1s;  // long enough for the edits before it on a loaded host
  const std::string app = std::to_string(standin::kApplicationId);
  const std::string poll = "1200000000000000019";
  FakeDiscord discord;
  discord.set_interaction_token_life(kLife);
  const standin::Member anna{"111", "anna", "Anna B"};
  const auto dispatched = std::chrono::steady_clock::now();
  discord.dispatch("INTERACTION_CREATE", standin::component_interaction("95", "t95", "attend", poll, "old", anna));
  HttpClient rest(discord.port());
  ASSERT_EQ(rest.exchange(http::verb::post, callback_target("95", "t95"), R"({"type":7,"data":{"content":"A"}})")
                .result_int(),
            204u);
  // The interaction token in the path is what identifies the caller; no Authorization header is
  // sent with the edit.
  const auto edit = [&](const std::string& content) {
    return rest.exchange(http::verb::patch, "/api/v10/webhooks/" + app + "/t95/messages/@original",
                         Json{{"content", content}}.dump());
  };
  std::string e_acute_2000;
  for (int i = 0; i < 2000; ++i) e_acute_2000 += "\xC3\xA9";  // 2000 code points, 4000 bytes
  auto res = edit(e_acute_2000);
  EXPECT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_EQ(discord.message_content(poll), e_acute_2000);
  // One ASCII letter more makes 2001 code points. The check after it compares the stored text, to
  // show that a refused edit changes nothing.
  res = edit(e_acute_2000 + "a");
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(Json::parse(res.body(), nullptr, false).value("code", 0), 50035) << res.body();
  EXPECT_EQ(discord.message_content(poll), e_acute_2000);

  wait_past(dispatched, kLife);
  res = edit("B");
  EXPECT_EQ(res.result_int(), 401u);
  EXPECT_EQ(Json::parse(res.body(), nullptr, false).value("code", 0), 50027) << res.body();
  EXPECT_EQ(discord.message_content(poll), e_acute_2000);
}

TEST(StandinRest, AnEditOfTheOriginalResponseEditsTheMessageTheAnswerUpdated) {
  constexpr auto kHold = 300ms;
  const std::string app = std::to_string(standin::kApplicationId);
  const std::string poll = "1200000000000000009";
  const auto edit_target = [](const std::string& app_id, const std::string& token) {
    return "/api/v10/webhooks/" + app_id + "/" + token + "/messages/@original";
  };
  FakeDiscord discord;
  const standin::Member anna{"111", "anna", "Anna B"};
  discord.dispatch("INTERACTION_CREATE", standin::component_interaction("91", "t91", "attend", poll, "old", anna));
  discord.dispatch("INTERACTION_CREATE", standin::component_interaction("92", "t92", "attend", poll, "old", anna));
  discord.dispatch("INTERACTION_CREATE", standin::command_interaction("93", "t93", "schedule", "x", anna));
  HttpClient rest(discord.port());
  const auto edit = [&](const std::string& app_id, const std::string& token, const std::string& body) {
    return rest.exchange(http::verb::patch, edit_target(app_id, token), body);
  };
  const Json unknown{{"message", "Unknown Webhook"}, {"code", 10015}};
  // Not answered yet: nothing to edit.
  auto res = edit(app, "t91", R"({"content":"B"})");
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(Json::parse(res.body(), nullptr, false), unknown);
  ASSERT_EQ(rest.exchange(http::verb::post, callback_target("91", "t91"), R"({"type":7,"data":{"content":"A"}})")
                .result_int(),
            204u);
  ASSERT_EQ(rest.exchange(http::verb::post, callback_target("93", "t93"), R"({"type":4,"data":{"content":"poll"}})")
                .result_int(),
            204u);
  EXPECT_EQ(discord.message_content(poll), "A");

  struct Case {
    const char* name;
    std::string app_id;
    std::string token;
    std::string body;
    unsigned status;
    int code;  // 0: applied
  };
  // The one edit that is accepted has to stay last: the checks after the loop read `res`, which
  // then still holds its response.
  const std::vector<Case> cases = {
      {"unknown token", app, "nope", R"({"content":"X"})", 404, 10015},
      {"another application", "1", "t91", R"({"content":"X"})", 404, 10015},
      {"a click not answered", app, "t92", R"({"content":"X"})", 404, 10015},
      {"over 2000 code points", app, "t91", Json{{"content", std::string(2001, 'x')}}.dump(), 400, 50035},
      {"not JSON", app, "t91", "{", 400, 50109},
      {"applied", app, "t91", R"({"content":"B"})", 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    res = edit(c.app_id, c.token, c.body);
    EXPECT_EQ(res.result_int(), c.status);
    const Json answer = Json::parse(res.body(), nullptr, false);
    if (c.code != 0) {
      EXPECT_EQ(answer.value("code", 0), c.code) << res.body();
    }
  }
  EXPECT_EQ(Json::parse(res.body(), nullptr, false)["id"], poll);
  EXPECT_EQ(Json::parse(res.body(), nullptr, false)["content"], "B");
  EXPECT_EQ(Json::parse(res.body(), nullptr, false)["channel_id"], standin::kChannelId);
  EXPECT_EQ(discord.message_content(poll), "B");
  EXPECT_EQ(rest.exchange(http::verb::get, edit_target(app, "t91")).result_int(), 405u);

  // A command's answer: its own message. Held like every REST answer.
  discord.set_rest_delay(kHold);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(edit(app, "t93", R"({"content":"poll, edited"})").result_int(), 200u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kHold);
  discord.set_rest_delay(0ms);
  // A command's answer created a message of its own, found by the interaction's id, so this edit
  // leaves the poll message alone.
  EXPECT_EQ(discord.message_content(*discord.answer_message_id("93")), "poll, edited");

  const auto edits = discord.message_edits();
  // The refused edits are not recorded, nor is the GET answered with 405, so two remain: one for
  // 91 and one for 93, in the order they were made.
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].interaction_id, "91");
  EXPECT_EQ(edits[0].message_id, poll);
  EXPECT_EQ(edits[0].content, "B");
  EXPECT_EQ(edits[1].interaction_id, "93");
  EXPECT_EQ(edits[1].content, "poll, edited");
}

// ---------------- the gateway's rules ----------------

TEST(StandinGateway, ResumeAddressIsASecondPortServingTheSameSession) {
  FakeDiscord discord;
  discord.set_guild_traffic(false);
  EXPECT_EQ(discord.resume_gateway_url(), "ws://127.0.0.1:" + std::to_string(discord.resume_port()));
  EXPECT_NE(discord.resume_port(), discord.port());
  {
    WsClient ws(discord.port());
    EXPECT_EQ(identify(ws, "t")["d"]["resume_gateway_url"], discord.resume_gateway_url());
  }
  discord.dispatch("INTERACTION_CREATE", Json{{"id", "1"}});
  WsClient resumed(discord.resume_port());
  ASSERT_TRUE(resumed.read());
  // The session was started on the main port and is resumed on the other one. READY was number 1,
  // so the missed dispatch is replayed before RESUMED.
  resumed.send(resume_payload(discord.session_id(), 1));
  EXPECT_EQ(resumed.read().value_or(Json())["t"], "INTERACTION_CREATE");
  EXPECT_EQ(resumed.read().value_or(Json())["t"], "RESUMED");
  EXPECT_EQ(discord.gateway_connections_on(standin::GatewayPort::main), 1);
  EXPECT_EQ(discord.gateway_connections_on(standin::GatewayPort::resume), 1);
  EXPECT_EQ(discord.gateway_connections(), 2);

  // Changes just the address that READY announces; nothing in this test connects to it.
  discord.set_resume_url_override("ws://10.1.2.3:1");
  WsClient other(discord.port());
  EXPECT_EQ(identify(other, "t")["d"]["resume_gateway_url"], "ws://10.1.2.3:1");
  discord.set_resume_url_override("");
  WsClient back(discord.port());
  EXPECT_EQ(identify(back, "t")["d"]["resume_gateway_url"], discord.resume_gateway_url());
}

TEST(StandinGateway, RefusedPortRefusesNewConnectionsAndReopensOnTheSamePort) {
  FakeDiscord discord;
  for (auto which : {standin::GatewayPort::resume, standin::GatewayPort::main}) {
    const bool main = which == standin::GatewayPort::main;
    SCOPED_TRACE(main ? "main" : "resume");
    const std::uint16_t port = main ? discord.port() : discord.resume_port();
    const std::uint16_t other = main ? discord.resume_port() : discord.port();
    WsClient before(port);
    ASSERT_TRUE(before.read());  // Hello
    const int accepted = discord.gateway_connections_on(which);
    discord.set_refuse_connections(which, true);
    WsClient refused(port);
    // The refusal comes from TCP itself, before any HTTP is spoken, unlike a gateway that is
    // switched off and still accepts the connection.
    EXPECT_EQ(refused.handshake_error(), asio::error::connection_refused) << refused.handshake_error().message();
    WsClient elsewhere(other);
    EXPECT_TRUE(elsewhere.read()) << "the other port still serves";
    before.send(Json{{"op", 1}, {"d", nullptr}});
    EXPECT_EQ(before.read().value_or(Json())["op"], 11) << "an accepted connection lives on";
    discord.set_refuse_connections(which, false);
    EXPECT_EQ(main ? discord.port() : discord.resume_port(), port);
    WsClient after(port);
    EXPECT_TRUE(after.read());
    EXPECT_EQ(discord.gateway_connections_on(which), accepted + 1);
  }
  HttpClient rest(discord.port());
  EXPECT_EQ(rest.exchange(http::verb::get, "/api/v10/gateway").result_int(), 200u);
}

// Opens a connection of its own for each call and returns just the part about session starts, so
// tests can compare the limits before and after an Identify.
Json gateway_bot(FakeDiscord& discord) {
  HttpClient rest(discord.port());
  auto res = rest.exchange(http::verb::get, "/api/v10/gateway/bot", "", true, {{"Authorization", "Bot t"}});
  return Json::parse(res.body(), nullptr, false)["session_start_limit"];
}

TEST(StandinGateway, IdentifiesBeyondMaxConcurrencyPerWindowGetInvalidSession) {
  constexpr auto kWindow = 1s;  // several identifies on loopback fit in it many times over
  FakeDiscord discord;
  discord.set_max_concurrency(2);
  discord.set_identify_rate_limit(true);
  discord.set_identify_rate_window(kWindow);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<WsClient>> conns;
  std::vector<std::string> answers;
  std::chrono::steady_clock::time_point first_ready;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<WsClient>(discord.port()));
    ASSERT_TRUE(conns.back()->read());
    conns.back()->send(identify_payload("t"));
    auto answer = conns.back()->read().value_or(Json());
    if (i == 0) first_ready = std::chrono::steady_clock::now();  // after the first counted start
    answers.push_back(answer["op"] == 9 ? "op 9 " + answer["d"].dump() : answer.value("t", "?"));
  }
  // If the three identifies took a whole window, the third could be allowed rightly. The test then
  // stops with a clear message instead of a misleading failure below.
  ASSERT_LT(std::chrono::steady_clock::now() - t0, kWindow) << "too slow a machine for this window";
  EXPECT_EQ(answers, (std::vector<std::string>{"READY", "READY", "op 9 false"}));
  // Three Identifies arrived, but the one answered with op 9 started no session and is not counted
  // against the limit, which leaves 1000 - 2 = 998.
  EXPECT_EQ(discord.identifies_counted(), 2);
  EXPECT_EQ(discord.identify_count(), 3);
  const Json limit = gateway_bot(discord);
  EXPECT_EQ(limit["max_concurrency"], 2);
  EXPECT_EQ(limit["remaining"], 998);

  wait_past(first_ready, kWindow);  // the first start has left the window, the second not
  WsClient later(discord.port());
  EXPECT_EQ(identify(later, "t")["t"], "READY");
  EXPECT_EQ(discord.identifies_counted(), 3);
}

TEST(StandinGateway, DailyIdentifyLimitEndsIdentifiesAndResumesWith4004) {
  FakeDiscord discord;
  discord.set_guild_traffic(false);
  Json fresh = gateway_bot(discord);
  // 86400000 ms is 24 hours. Before the first session is started the full day is reported, which
  // is why it can be compared exactly.
  EXPECT_EQ(fresh, (Json{{"total", 1000}, {"remaining", 1000}, {"reset_after", 86400000}, {"max_concurrency", 1}}));

  discord.set_identify_daily_limit(2);
  for (int i = 0; i < 2; ++i) {
    WsClient ws(discord.port());
    EXPECT_EQ(identify(ws, "t")["t"], "READY");
  }
  const Json used = gateway_bot(discord);
  EXPECT_EQ(used["total"], 2);
  EXPECT_EQ(used["remaining"], 0);
  // The day is running now, so the value lies a little below 24 hours; a minute of slack covers a
  // slow machine.
  EXPECT_GT(used["reset_after"].get<std::int64_t>(), 86400000 - 60000);
  EXPECT_LE(used["reset_after"].get<std::int64_t>(), 86400000);

  struct Case {
    const char* name;
    Json payload;
  };
  // With both starts used, the extra Identify is refused first and the Resume of an existing
  // session after it, although a Resume starts no new session.
  const std::vector<Case> cases = {{"identify", identify_payload("t")},
                                   {"resume", resume_payload(discord.session_id(), 1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws(discord.port());
    ASSERT_TRUE(ws.read());
    ws.send(c.payload);
    EXPECT_FALSE(ws.read());
    EXPECT_EQ(ws.close_reason().code, 4004);
    EXPECT_EQ(ws.close_reason().reason, "Authentication failed.");
  }
  EXPECT_EQ(discord.identifies_counted(), 2);
}

// A session start limit set by the test is what GET /gateway/bot reports, counts down per
// started session, is full again after its reset; an Identify past it kills the token for good.
TEST(StandinGateway, SetSessionStartLimitCountsDownResetsAndEndsInATokenReset) {
  constexpr auto kResetAfter = 300ms;
  FakeDiscord discord;
  discord.set_guild_traffic(false);
  const auto set_at = std::chrono::steady_clock::now();
  discord.set_session_start_limit(2, kResetAfter);
  Json limit = gateway_bot(discord);
  EXPECT_EQ(limit["total"], 1000);
  // Sets what remains, not the total, which stays at 1000.
  EXPECT_EQ(limit["remaining"], 2);
  EXPECT_LE(limit["reset_after"].get<std::int64_t>(), kResetAfter.count());
  for (int i = 0; i < 2; ++i) {
    WsClient ws(discord.port());
    EXPECT_EQ(identify(ws, "t")["t"], "READY");
  }
  EXPECT_EQ(gateway_bot(discord)["remaining"], 0);
  wait_past(set_at, kResetAfter);
  limit = gateway_bot(discord);
  // After the reset the whole total is available again, not the 2 set above, and a new period of a
  // day begins.
  EXPECT_EQ(limit["remaining"], 1000);
  EXPECT_GT(limit["reset_after"].get<std::int64_t>(), 86400000 - 60000);

  discord.set_session_start_limit(1, 1h);
  {
    WsClient ws(discord.port());
    EXPECT_EQ(identify(ws, "t")["t"], "READY");
  }
  EXPECT_FALSE(discord.token_reset());
  // The first payload is the Identify past the limit. The Resume and the second Identify follow to
  // show that the token stays refused. They use the resume port, so the state is shared by both
  // ports.
  const std::vector<Json> later = {identify_payload("t"), resume_payload(discord.session_id(), 1),
                                   identify_payload("t")};
  for (const auto& payload : later) {
    WsClient ws(discord.resume_port());
    ASSERT_TRUE(ws.read());
    ws.send(payload);
    EXPECT_FALSE(ws.read());
    EXPECT_EQ(ws.close_reason().code, 4004) << payload.dump();
  }
  EXPECT_TRUE(discord.token_reset());
  HttpClient rest(discord.port());
  EXPECT_EQ(rest.exchange(http::verb::get, "/api/v10/gateway/bot", "", true, {{"Authorization", "Bot t"}}).result_int(),
            401u);
}

TEST(StandinGateway, SilentConnectionIsClosedWith4009AndItsSessionIsGone) {
  constexpr auto kInterval = 400ms;
  standin::Options options;
  options.heartbeat_interval = kInterval;
  FakeDiscord discord(options);
  discord.set_guild_traffic(false);
  WsClient ws(discord.port());
  identify(ws, "t");
  // Beats at a quarter of the interval keep it open well past the timeout.
  const auto beating_from = std::chrono::steady_clock::now();
  auto last_beat = beating_from;
  // Beats every 100 ms for 800 ms, which is longer than the 600 ms after which a silent connection
  // is closed. The connection surviving this shows that each Heartbeat restarts the timeout.
  while (std::chrono::steady_clock::now() - beating_from < 2 * kInterval) {
    last_beat = std::chrono::steady_clock::now();
    ws.send(Json{{"op", 1}, {"d", 1}});
    ASSERT_EQ(ws.read().value_or(Json())["op"], 11);
    wait_past(last_beat, kInterval / 4);
  }
  EXPECT_FALSE(ws.read(10 * kInterval));
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_EQ(ws.close_reason().code, 4009);
  EXPECT_EQ(ws.close_reason().reason, "Session timed out.");
  // last_beat was taken before the Heartbeat was sent, so the time measured cannot come out too
  // short: at least 400 x 3 / 2 = 600 ms must have passed.
  EXPECT_GE(closed - last_beat, kInterval * 3 / 2);
  EXPECT_FALSE(discord.session_ready());

  WsClient again(discord.port());
  ASSERT_TRUE(again.read());
  again.send(resume_payload(discord.session_id(), 1));
  EXPECT_EQ(again.read().value_or(Json()), kInvalidSession);
}

TEST(StandinGateway, HeartbeatTimeoutSettings) {
  constexpr auto kInterval = 200ms;
  standin::Options options;
  options.heartbeat_interval = kInterval;
  struct Case {
    const char* name;
    double factor;
    std::chrono::milliseconds timeout;
    bool closes;
  };
  for (const Case& c : {Case{"absolute timeout", 1.5, kInterval / 2, true},
                        Case{"factor 3", 3.0, 0ms, true}, Case{"off", 0.0, 0ms, false}}) {
    SCOPED_TRACE(c.name);
    FakeDiscord discord(options);
    discord.set_heartbeat_timeout_factor(c.factor);
    discord.set_heartbeat_timeout(c.timeout);
    // An absolute timeout, when set, is expected to take the place of the factor: 100 ms in the
    // first case, where the factor would give 300 ms. Factor 3 gives 600 ms. In the "off" case the
    // result is 0 and is not used.
    const auto expected = c.timeout > 0ms ? std::chrono::duration<double, std::milli>(c.timeout)
                                          : std::chrono::duration<double, std::milli>(kInterval) * c.factor;
    const auto hello_at = std::chrono::steady_clock::now();  // no later than the Hello
    WsClient ws(discord.port());
    ASSERT_TRUE(ws.read());
    if (c.closes) {
      EXPECT_FALSE(ws.read(20 * kInterval));
      EXPECT_EQ(ws.close_reason().code, 4009);
      EXPECT_GE(std::chrono::steady_clock::now() - hello_at, expected);
    } else {
      // Four intervals, 800 ms, is longer than the 600 ms of the longest case that closes, so a
      // connection still open by then was not going to be closed for silence.
      wait_past(hello_at, 4 * kInterval);
      ws.send(Json{{"op", 1}, {"d", nullptr}});
      EXPECT_EQ(ws.read().value_or(Json())["op"], 11) << "still open";
    }
  }
}

TEST(StandinGateway, SessionIsResumableOnlyWithinTheResumeTimeout) {
  constexpr auto kResumeTimeout = 600ms;  // a prompt Resume on loopback needs a fraction of it
  FakeDiscord discord;
  discord.set_guild_traffic(false);
  discord.set_session_resume_timeout(kResumeTimeout);
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "late" : "prompt");
    {
      WsClient ws(discord.port());
      identify(ws, "t");
    }
    ASSERT_TRUE(FakeDiscord::wait_until([&] { return !discord.session_ready(); }));
    const auto ended = std::chrono::steady_clock::now();
    if (late) wait_past(ended, kResumeTimeout + kResumeTimeout / 2);
    WsClient again(discord.resume_port());
    ASSERT_TRUE(again.read());
    again.send(resume_payload(discord.session_id(), 1));
    auto answer = again.read().value_or(Json());
    if (late)
      EXPECT_EQ(answer, kInvalidSession);
    else
      EXPECT_EQ(answer["t"], "RESUMED");
  }
}

TEST(StandinGateway, SendRateLimitClosesWith4008) {
  FakeDiscord discord;
  discord.set_guild_traffic(false);
  {
    WsClient ws(discord.port());
    identify(ws, "t");
    for (int i = 0; i < 130; ++i) {  // beyond Discord's 120 per minute: off by default
      ws.send(Json{{"op", 1}, {"d", 1}});
      ASSERT_EQ(ws.read().value_or(Json())["op"], 11) << i;
    }
  }
  discord.set_send_rate_limit(true);
  discord.set_send_rate(5, 60s);
  WsClient ws(discord.port());
  // Together with four Heartbeats the Identify uses up the five messages allowed in 60 s, so the
  // sixth, the Heartbeat after the loop, brings the close.
  identify(ws, "t");  // the Identify is the first of the five
  for (int i = 0; i < 4; ++i) {
    ws.send(Json{{"op", 1}, {"d", 1}});
    ASSERT_EQ(ws.read().value_or(Json())["op"], 11) << i;
  }
  ws.send(Json{{"op", 1}, {"d", 1}});
  EXPECT_FALSE(ws.read());
  EXPECT_EQ(ws.close_reason().code, 4008);
  EXPECT_EQ(ws.close_reason().reason, "Rate limited.");
}

TEST(StandinGateway, SessionsEndedByTheHookAfterReadyOrResumed) {
  constexpr auto kAfter = 150ms;
  using standin::SessionEnd;
  struct Case {
    const char* name;
    bool after_resumed;
    SessionEnd how;
    std::optional<std::uint16_t> code;  // else op 9 d=false
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"ready, 4009", false, SessionEnd::close_4009, 4009, "Session timed out."},
      {"ready, 4007", false, SessionEnd::close_4007, 4007, "Invalid seq."},
      {"ready, op 9", false, SessionEnd::invalid_session, std::nullopt, ""},
      {"resumed, 4009", true, SessionEnd::close_4009, 4009, "Session timed out."},
      {"resumed, op 9", true, SessionEnd::invalid_session, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiscord discord;
    discord.set_guild_traffic(false);
    // An optional, so that the resumed cases can replace the dropped client with a new connection
    // in the same variable and share the checks below.
    std::optional<WsClient> ws;
    ws.emplace(discord.port());
    std::chrono::steady_clock::time_point started;  // no later than the session's start
    if (c.after_resumed) {
      // Set before the Identify, to show that READY does not trigger a hook meant for resumed
      // sessions: the Resume that follows still has to succeed.
      discord.set_end_sessions_after_resumed(kAfter, c.how);
      identify(*ws, "t");
      discord.drop_gateway();
      ws.emplace(discord.port());
      ASSERT_TRUE(ws->read());
      started = std::chrono::steady_clock::now();
      ws->send(resume_payload(discord.session_id(), 1));
      ASSERT_EQ(ws->read().value_or(Json())["t"], "RESUMED");
    } else {
      discord.set_end_sessions_after_ready(kAfter, c.how);
      // Taken before the Identify, so it is no later than the session's start and the lower bound
      // below holds.
      started = std::chrono::steady_clock::now();
      identify(*ws, "t");
    }
    auto answer = ws->read(20 * kAfter);
    EXPECT_GE(std::chrono::steady_clock::now() - started, kAfter);
    if (c.code) {
      EXPECT_FALSE(answer);
      EXPECT_EQ(ws->close_reason().code, *c.code);
      EXPECT_EQ(std::string(ws->close_reason().reason.c_str()), c.reason);
    } else {
      EXPECT_EQ(answer.value_or(Json()), kInvalidSession);
    }
    EXPECT_FALSE(discord.session_ready());
    WsClient again(discord.port());
    ASSERT_TRUE(again.read());
    again.send(resume_payload(discord.session_id(), 1));
    EXPECT_EQ(again.read().value_or(Json()), kInvalidSession) << "the session is gone";
    // Hooks off: a new session lives on.
    discord.set_end_sessions_after_ready(std::nullopt);
    // In the resumed cases the other hook is still set, but this client just identifies, so no
    // RESUMED ever comes to trigger it.
    WsClient fresh(discord.port());
    identify(fresh, "t");
    EXPECT_FALSE(fresh.read(2 * kAfter)) << "nothing ends it";
    EXPECT_EQ(fresh.error(), asio::error::timed_out);
  }
}

}  // namespace
