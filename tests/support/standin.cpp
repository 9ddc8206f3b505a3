// FakeDiscord: REST and gateway on two ports (the second is READY's resume address), one io thread. Sessions own their streams; the
// Server owns the recorded data (under mu_) and the list of live connections (io thread only).
// Where the process may use many cores, the steps of server-side TLS handshakes run on a few
// threads of their own (see default_handshake_threads()).
#include "support/standin.h"

#include <fcntl.h>
#include <sched.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// Discord accepts JSON bodies far below this; the cap only keeps a broken client from eating memory.
constexpr std::size_t kMaxRequestBody = std::size_t{8} * 1024 * 1024;
// gateway.md: payloads sent by an app "must not exceed 4096 bytes", else close 4002.
constexpr std::size_t kMaxClientPayload = 4096;
// Read limit for one client message: above kMaxClientPayload so the 4002 rule can be applied.
constexpr std::size_t kMaxClientMessage = std::size_t{64} * 1024;
// RFC 6455 5.5: a control frame's payload is at most 125 bytes.
constexpr std::size_t kMaxControlPayload = 125;
// Bound on a WebSocket opening or closing handshake that the client never finishes.
constexpr std::chrono::seconds kWsHandshakeTimeout{5};
// gateway.md: the API version this stand-in speaks; READY carries it as `v`.
constexpr int kApiVersion = 10;
// Polling step of wait_until: short against test deadlines, long enough not to spin a core.
constexpr std::chrono::milliseconds kPollStep{2};
// A small guild's GUILD_CREATE (a handful of members, channels and roles) is a few KiB.
constexpr std::size_t kDefaultGuildCreateBytes = 4096;
// Interactions kept for the messages their answers make and for the acknowledged check;
// Discord's tokens last 15 minutes, a bound here only keeps a long run from growing without end.
constexpr std::size_t kMaxInteractions = 65536;
// An interaction's token is valid for 15 minutes (receiving-and-responding.md).
constexpr std::chrono::minutes kInteractionTokenLife{15};
// At most this many threads for handshake steps, one per this many cores the process may use.
constexpr int kMaxHandshakeThreads = 3;
constexpr int kCoresPerHandshakeThread = 4;

// A pool of a hundred connections dialled at once brings a hundred server-side handshakes, each
// up to 2 ms of CPU (a P-384 key exchange when the client offers that first): on the io thread
// they hold back the gateway's frames and the REST answers for hundreds of milliseconds, which
// Discord's edge, on machines of its own, never does. Threads of their own help only where there
// are cores to spare: on two cores the bot itself needs them, and the stand-in keeps to its one
// thread, handshakes in turn with the rest.
int default_handshake_threads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  return std::min(kMaxHandshakeThreads, CPU_COUNT(&cpus) / kCoresPerHandshakeThread);
}

// UTF-8: every byte but a continuation byte (10xxxxxx) starts a code point.
std::size_t code_points(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
// Message texts kept for message_content(); the same kind of bound.
constexpr std::size_t kMaxMessages = 65536;
// receiving-and-responding.md: the initial response must come within 3 seconds of the event.
constexpr std::chrono::milliseconds kInteractionWindow{3000};
// reference.md / message object: content is at most 2000 characters.
constexpr std::size_t kMaxContentChars = 2000;
// gateway.md: max_concurrency identifies "per 5 seconds".
constexpr std::chrono::milliseconds kIdentifyRateWindow{5000};
// gateway.md: 1000 IDENTIFY calls in a 24-hour period.
constexpr int kIdentifyDailyLimit = 1000;
constexpr std::chrono::milliseconds kIdentifyDailyWindow = std::chrono::hours{24};
// Discord publishes no heartbeat timeout; one and a half intervals leaves the client's jitter
// and a late beat room, as Discord does in practice.
constexpr double kHeartbeatTimeoutFactor = 1.5;
// gateway.md gives no figure for how long a session stays resumable; a few minutes, as observed.
constexpr std::chrono::milliseconds kSessionResumeTimeout = std::chrono::minutes{3};
// gateway.md: 120 gateway events per connection every 60 seconds.
constexpr int kSendRateCount = 120;
constexpr std::chrono::milliseconds kSendRateWindow{60000};
// receiving-and-responding.md: message flag EPHEMERAL.
constexpr int kEphemeralFlag = 1 << 6;
// Default rate-limit answer: rate-limits.md's example bucket of 5 per second, never exhausted.
constexpr int kRateLimitPerBucket = 5;

const std::string kApiPrefix = "/api/v10";

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(pos, end - pos));
    pos = end;
  }
  return parts;
}

bool is_snowflake(const std::string& s) {
  return !s.empty() && s.size() <= 20 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string random_hex(std::size_t chars) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(chars);
  for (std::size_t i = 0; i < chars; ++i) out.push_back(kDigits[rng() % 16]);
  return out;
}

// A member that is an integer, else `fallback`: payloads from clients may hold anything.
int int_member(const Json& j, const char* key, int fallback = 0) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

std::string string_member(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json error_body(const std::string& message, int code) { return Json{{"message", message}, {"code", code}}; }

// reference.md's "Invalid Form Body" (50035): `errors` nests the path of the bad field (dotted
// here, e.g. "0.name"; empty for the body itself) down to an `_errors` list.
Json form_error(const std::string& field, const std::string& code, const std::string& message) {
  Json leaf = Json::object();
  leaf["_errors"] = Json::array({Json{{"code", code}, {"message", message}}});
  std::vector<std::string> path;
  for (std::size_t pos = 0; !field.empty() && pos <= field.size();) {
    std::size_t dot = field.find('.', pos);
    if (dot == std::string::npos) dot = field.size();
    path.push_back(field.substr(pos, dot - pos));
    pos = dot + 1;
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    Json outer = Json::object();
    outer[*it] = std::move(leaf);
    leaf = std::move(outer);
  }
  Json body = error_body("Invalid Form Body", 50035);
  body["errors"] = std::move(leaf);
  return body;
}

// Decodes the first part of a bot token (standard base64, padding optional) as the
// application id; 0 when it is not one.
std::uint64_t application_id_from_token(const std::string& token) {
  std::string first = token.substr(0, token.find('.'));
  std::string decoded;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : first) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return 0;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded.push_back(static_cast<char>((buffer >> bits) & 0xFFu));
    }
  }
  if (!is_snowflake(decoded)) return 0;
  try {
    return std::stoull(decoded);
  } catch (const std::exception&) {
    return 0;
  }
}

std::string zlib_compress(const std::string& in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

template <class Stream>
void close_socket(Stream& stream) {
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(stream).socket();
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

// Outside the anonymous namespace: Server holds them, and it has external linkage (the
// header's FakeDiscord::Impl derives from it).
struct Dispatch {
  std::int64_t seq;
  std::string event;
  std::shared_ptr<const Json> d;  // shared with the interactions awaiting an answer
};

// What the stand-in knows of one interaction id: dispatched (with its payload until answered)
// or only seen in a callback; acknowledged once a callback for it was answered 204.
struct InteractionState {
  std::shared_ptr<const Json> interaction;  // null once answered, or when never dispatched
  std::optional<std::chrono::steady_clock::time_point> dispatched;
  bool acknowledged = false;
  std::string answer_message_id;  // the message a type 4 answer made
  // Once answered 204: its token, and the message its answer made or updated (the one Edit
  // Original Interaction Response edits) with that message's channel.
  std::string token;
  std::string original_message_id;
  std::string channel_id;
  std::string application_id;
};

struct Decision {
  http::response<http::string_body> response;
  std::chrono::milliseconds delay{0};
  bool close_after = false;
  bool no_answer = false;
};

// One gateway connection as the Server sees it. Called on the io thread only.
class GatewayConn {
 public:
  virtual ~GatewayConn() = default;
  virtual void send(std::string data, bool binary) = 0;
  virtual void close(std::uint16_t code, const std::string& reason) = 0;
  virtual void drop() = 0;
  // A close frame written straight to the socket, then a TCP reset without waiting for the answer.
  virtual void close_and_reset(std::uint16_t code, const std::string& reason) = 0;
  // Stops sending and answering; the socket stays open until the client or drop() ends it.
  virtual void freeze() = 0;

  virtual bool frozen() const = 0;

  int number = 0;
  bool open = true;            // false once the connection failed, closed or was dropped
  bool identified = false;     // sent an Identify that was accepted
  bool ready = false;          // dispatches of the current session flow to it
  bool acks = true;            // answers Heartbeats with ACKs (while ack_heartbeats_ holds too)
  std::int64_t last_sent = 0;  // highest seq written to it
  std::string session;         // the session it identified or resumed
  std::weak_ptr<GatewayConn> self;
  // Heartbeat timeout: armed after Hello, pushed on by every Heartbeat.
  std::optional<asio::steady_timer> heartbeat_timer;
  std::chrono::steady_clock::time_point last_heartbeat;
  std::deque<std::chrono::steady_clock::time_point> sends;  // payloads received, for the send rate
};

// One REST connection as the Server sees it. Called on the io thread only.
class RestConn {
 public:
  virtual ~RestConn() = default;
  virtual void close_if_idle() = 0;
};

// The whole peer; FakeDiscord::Impl is this under the name the header gives it.
class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  template <class F>
  void run_sync(F&& f) {
    if (ioc_.get_executor().running_in_this_thread()) {
      f();
      return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(ioc_, [&] {
      f();
      done.set_value();
    });
    finished.wait();
  }

  // ---- called by the sessions (io thread) ----
  int next_rest_connection();
  bool take_close_next_connection();
  std::chrono::milliseconds take_stall_next_connection();
  void serve(tcp::socket socket, GatewayPort port);
  void count_rest_answer_written();
  // Records the request; returns false when the answer must wait for hold release.
  bool record_rest(const http::request<http::string_body>& req, int connection);
  bool lookup_held(const http::request<http::string_body>& req);
  void hold(std::function<void()> answer) { held_.push_back(std::move(answer)); }
  Decision decide(const http::request<http::string_body>& req, std::chrono::steady_clock::time_point arrived);
  // The REST delay, and the hold of the first request held back by target that matches `req`.
  std::chrono::milliseconds rest_delay(const http::request<http::string_body>& req) {
    std::lock_guard lock(mu_);
    const std::string key = std::string(req.method_string()) + " " + std::string(req.target());
    for (auto it = holds_.begin(); it != holds_.end(); ++it) {
      if (!starts_with(key, it->first)) continue;
      const auto extra = it->second;
      holds_.erase(it);
      return rest_delay_ + extra;
    }
    return rest_delay_;
  }
  void add_rest_conn(std::weak_ptr<RestConn> conn) {
    std::erase_if(rest_conns_, [](const auto& w) { return w.expired(); });
    rest_conns_.push_back(std::move(conn));
  }
  template <class Stream>
  void upgrade(Stream stream, http::request<http::string_body> req, GatewayPort port);
  void gateway_open(const std::shared_ptr<GatewayConn>& conn, GatewayPort port);
  void gateway_payload(GatewayConn& conn, const std::string& text);
  void gateway_closed(GatewayConn& conn, std::optional<std::uint16_t> client_code);
  // What a frozen connection receives: recorded, never answered.
  void frozen_payload(GatewayConn& conn, const std::string& text);
  void frozen_close(std::uint16_t code);
  // Records a client payload (and a Heartbeat's `d` and arrival); returns it parsed or discarded.
  Json record_payload(const std::string& text);
  void log(const std::string& line) {
    if (log_) log_(line);
  }

  // ---- gateway helpers (io thread) ----
  void set_ready(GatewayConn& conn, bool ready);
  void flush(GatewayConn& conn);
  void flush_all();
  std::int64_t append_dispatch(const std::string& event, Json d);                       // mu_ held by caller
  std::int64_t append_shared(const std::string& event, std::shared_ptr<const Json> d);  // mu_ held
  static std::string frame_text(const Dispatch& dispatch);
  // A callback was answered 204: the messages it makes are dispatched (mu_ held by caller).
  void answered(const std::string& interaction_id, const std::string& token, const Json& body);
  std::vector<std::shared_ptr<GatewayConn>> live_gateways();
  void send_op(GatewayConn& conn, int op, Json d) {
    conn.send(dump(Json{{"op", op}, {"d", std::move(d)}, {"s", nullptr}, {"t", nullptr}}), false);
  }
  void identify(GatewayConn& conn, const Json& d);
  void resume(GatewayConn& conn, const Json& d);
  // ---- the rules Discord enforces (io thread) ----
  void arm_heartbeat_timer(GatewayConn& conn, std::chrono::steady_clock::duration wait);
  void heartbeat_check(GatewayConn& conn);
  std::optional<std::chrono::steady_clock::duration> heartbeat_timeout();  // nullopt: none
  void schedule_session_end(GatewayConn& conn, std::optional<std::chrono::milliseconds> after, SessionEnd how);
  void end_session(const std::shared_ptr<GatewayConn>& conn, const std::string& session, SessionEnd how);
  // mu_ held by the caller: Identifies older than 24 h leave the count.
  void prune_session_starts(std::chrono::steady_clock::time_point now);
  // session_start_limit's remaining and reset_after as Discord would answer now (mu_ held).
  int starts_remaining(std::chrono::steady_clock::time_point now);
  std::chrono::milliseconds starts_reset_after(std::chrono::steady_clock::time_point now);
  // mu_ held: the id's state, created (and the oldest forgotten) when missing.
  InteractionState& interaction_state(const std::string& id);
  void remember_message(const std::string& id, std::string content);  // mu_ held

  struct Listener {
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    bool refused = false;  // io thread only
  };
  Listener& listener(GatewayPort port) { return port == GatewayPort::main ? main_ : resume_; }
  void listen(GatewayPort port);
  void accept(GatewayPort port);

  Options options_;
  std::function<void(const std::string&)> log_;
  FakeDiscord::DispatchObserver dispatch_observer_;  // io thread only
  FakeDiscord::CallbackObserver callback_observer_;  // io thread only
  // Declared before ioc_: sessions destroyed with the io_context's pending handlers use it.
  std::optional<ssl::context> ssl_ctx_;
  // Handshake steps, when they have threads of their own. Declared before ioc_: the reads ioc_
  // still holds at the end count as its work until ioc_ is destroyed.
  asio::io_context handshakes_;
  std::vector<std::thread> handshake_threads_;
  asio::io_context ioc_{1};
  Listener main_{tcp::acceptor{ioc_}};
  Listener resume_{tcp::acceptor{ioc_}};
  std::uint16_t port_ = 0;  // main_.port, constant after construction
  std::thread thread_;

  // io thread only
  std::vector<std::weak_ptr<GatewayConn>> gateways_;
  std::vector<std::weak_ptr<RestConn>> rest_conns_;
  std::vector<std::function<void()>> held_;

  mutable std::mutex mu_;
  // settings
  bool gateway_enabled_ = true;
  bool hello_withheld_ = false;
  bool ack_heartbeats_ = true;
  bool compress_ = false;
  bool resume_accepted_ = true;
  bool hold_lookup_ = false;
  std::optional<std::string> gateway_url_override_;
  std::optional<std::string> resume_url_override_;
  std::chrono::milliseconds rest_delay_{0};
  std::vector<std::pair<std::string, std::chrono::milliseconds>> holds_;  // "METHOD prefix" -> extra hold
  std::chrono::milliseconds interaction_window_ = kInteractionWindow;
  std::chrono::milliseconds interaction_token_life_ = kInteractionTokenLife;
  int max_concurrency_ = 1;
  bool identify_rate_limit_ = false;
  std::chrono::milliseconds identify_rate_window_ = kIdentifyRateWindow;
  int identify_daily_limit_ = kIdentifyDailyLimit;
  // Set by set_session_start_limit: the count as given, counted down by accepted Identifies and
  // full again (identify_daily_limit_) at reset_at.
  struct StartLimit {
    int remaining = 0;
    std::chrono::steady_clock::time_point reset_at;
  };
  std::optional<StartLimit> start_limit_;
  bool token_reset_ = false;  // an Identify went past the limit: the token is dead for good
  double heartbeat_timeout_factor_ = kHeartbeatTimeoutFactor;
  std::chrono::milliseconds heartbeat_timeout_{0};  // 0: from the factor
  std::chrono::milliseconds session_resume_timeout_ = kSessionResumeTimeout;
  bool send_rate_limit_ = false;
  int send_rate_count_ = kSendRateCount;
  std::chrono::milliseconds send_rate_window_ = kSendRateWindow;
  std::optional<std::chrono::milliseconds> end_after_ready_;
  SessionEnd end_after_ready_how_ = SessionEnd::close_4009;
  std::optional<std::chrono::milliseconds> end_after_resumed_;
  SessionEnd end_after_resumed_how_ = SessionEnd::close_4009;
  struct Queued {
    std::string key;  // "METHOD path_prefix"
    CannedResponse response;
  };
  std::deque<Queued> queued_;
  // records
  std::vector<RecordedRequest> requests_;
  std::vector<RecordedRequest> gateway_requests_;
  std::vector<std::shared_ptr<const Callback>> callbacks_;  // shared with callbacks()' snapshots
  std::vector<RefusedCallback> refused_;
  std::vector<MessageEdit> edits_;
  // Tokens of answered interactions -> their ids (forgotten with the interaction).
  std::unordered_map<std::string, std::string> tokens_;
  std::unordered_map<std::string, std::string> messages_;  // message id -> content
  std::deque<std::string> messages_order_;
  std::deque<std::chrono::steady_clock::time_point> session_starts_;  // counted Identifies, last 24 h
  std::array<int, 2> gateway_connections_on_{};
  std::map<std::string, Json> commands_;
  std::uint64_t next_command_id_ = 1100000000000000000ull;
  int rest_connections_ = 0;
  int rest_answers_written_ = 0;
  int close_next_connections_ = 0;  // accepted connections still to be closed at once
  std::chrono::milliseconds stall_next_connection_{0};  // the next one accepted waits this long
  int gateway_connections_ = 0;
  int identify_count_ = 0;
  int resume_count_ = 0;
  std::vector<Json> identifies_;
  std::vector<Json> resumes_;
  std::vector<Json> received_;
  std::vector<Json> heartbeats_;
  std::vector<std::chrono::steady_clock::time_point> heartbeat_times_;
  std::vector<std::uint16_t> client_close_codes_;
  int ready_connections_ = 0;
  // session
  std::string session_id_;
  bool session_gone_ = false;  // timed out or ended: a Resume for it is refused
  // When the session's last ready connection stopped being so; nullopt while one is ready.
  std::optional<std::chrono::steady_clock::time_point> session_detached_;
  std::int64_t seq_ = 0;
  std::vector<Dispatch> history_;
  // guild traffic
  bool guild_traffic_ = true;
  std::size_t guild_create_bytes_ = kDefaultGuildCreateBytes;
  std::shared_ptr<const Json> guild_create_;  // built for guild_create_bytes_, on first use
  std::uint64_t message_counter_ = 0;
  bool flush_soon_ = false;  // answered() added dispatches that the io thread must send
  // Interactions dispatched or answered, by id; the ids of the last kMaxInteractions in order:
  // an interaction older than those is forgotten.
  std::unordered_map<std::string, InteractionState> interactions_;
  std::deque<std::string> interactions_order_;
};

namespace {

template <class Stream>
class WsSession : public GatewayConn, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Server* impl, Stream stream, http::request<http::string_body> req, GatewayPort port)
      : impl_(impl), ws_(std::move(stream)), req_(std::move(req)), port_(port) {}

  void start() {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kWsHandshakeTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.auto_fragment(false);
    ws_.read_message_max(kMaxClientMessage);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.async_accept(req_, beast::bind_front_handler(&WsSession::on_accept, this->shared_from_this()));
  }

  void send(std::string data, bool binary) override {
    if (close_queued_ || dead_ || frozen_) return;
    queue_.push_back(Out{std::move(data), binary, false, {}});
    if (!writing_) write_next();
  }

  void close(std::uint16_t code, const std::string& reason) override {
    if (close_queued_ || dead_ || frozen_) return;
    close_queued_ = true;
    websocket::close_reason frame;
    frame.code = code;
    frame.reason = reason;
    queue_.push_back(Out{{}, false, true, frame});
    if (!writing_) write_next();
  }

  void close_and_reset(std::uint16_t code, const std::string& reason) override {
    if (close_queued_ || dead_ || frozen_) return;
    close_queued_ = true;
    // RFC 6455 5.5: a server's control frame is unmasked, its payload at most 125 bytes.
    std::string frame;
    const std::string text = reason.substr(0, kMaxControlPayload - 2);
    frame.push_back(static_cast<char>(0x88));  // FIN + opcode 8 (close)
    frame.push_back(static_cast<char>(2 + text.size()));
    frame.push_back(static_cast<char>(code >> 8));
    frame.push_back(static_cast<char>(code & 0xFF));
    frame += text;
    queue_.push_back(Out{std::move(frame), false, false, {}, true});
    if (!writing_) write_next();
  }

  void freeze() override {
    if (dead_ || frozen_) return;
    frozen_ = true;
    // What was sent before the freeze still goes out (send() and close() refuse anything new):
    // a test may send op 7 and freeze at once, and the client must still see the op 7.
    // The pending WebSocket read would answer a close frame by itself: end it and read the
    // raw bytes from now on, recording what comes without answering anything.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().cancel(ignored);
  }

  bool frozen() const override { return frozen_; }

  void drop() override {
    dead_ = true;
    open = false;
    queue_.clear();
    close_socket(ws_.next_layer());
  }

 private:
  struct Out {
    std::string data;
    bool binary;
    bool is_close;
    websocket::close_reason reason;
    bool raw_then_reset = false;  // `data` is a whole frame for the socket, then a reset
  };

  void on_accept(beast::error_code ec) {
    if (ec) {
      dead_ = true;
      return;
    }
    impl_->gateway_open(this->shared_from_this(), port_);
    read();
  }

  void read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, this->shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (frozen_ && !dead_) {
      // A message that was complete before the freeze is still recorded, unanswered.
      if (!ec) impl_->frozen_payload(*this, beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      read_raw();
      return;
    }
    if (ec) {
      std::optional<std::uint16_t> code;
      if (ec == websocket::error::closed && !close_queued_) code = ws_.reason().code;
      dead_ = true;
      queue_.clear();
      impl_->gateway_closed(*this, code);
      if (ec != websocket::error::closed) close_socket(ws_.next_layer());
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    impl_->gateway_payload(*this, text);
    if (!dead_) read();
  }

  void write_next() {
    if (queue_.empty() || dead_) return;
    writing_ = true;
    Out& out = queue_.front();
    if (out.raw_then_reset) {
      asio::async_write(ws_.next_layer(), asio::buffer(out.data),
                        [self = this->shared_from_this()](beast::error_code, std::size_t) { self->reset(); });
      return;
    }
    if (out.is_close) {
      ws_.async_close(out.reason, beast::bind_front_handler(&WsSession::on_close, this->shared_from_this()));
      return;
    }
    ws_.binary(out.binary);
    ws_.async_write(asio::buffer(out.data),
                    beast::bind_front_handler(&WsSession::on_write, this->shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
      queue_.clear();
      return;
    }
    if (!queue_.empty()) queue_.pop_front();
    write_next();
  }

  void on_close(beast::error_code) {
    writing_ = false;
    queue_.clear();
  }

  // SO_LINGER {1, 0}: close() sends RST at once instead of a FIN after the unsent data.
  void reset() {
    writing_ = false;
    queue_.clear();
    dead_ = true;
    open = false;
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // While frozen: client frames parsed by hand (RFC 6455 5.2) so that what the client sends
  // is still recorded; Beast's reader would answer close frames and pings.
  void read_raw() {
    ws_.next_layer().async_read_some(
        asio::buffer(raw_chunk_),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) { self->on_raw(ec, n); });
  }

  void on_raw(beast::error_code ec, std::size_t n) {
    if (ec || dead_) {
      if (!dead_) {
        dead_ = true;
        impl_->gateway_closed(*this, std::nullopt);
        close_socket(ws_.next_layer());
      }
      return;
    }
    raw_.append(raw_chunk_.data(), n);
    parse_raw();
    read_raw();
  }

  void parse_raw() {
    for (;;) {
      if (raw_.size() < 2) return;
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(raw_[i]); };
      const bool fin = (byte(0) & 0x80) != 0;
      const unsigned opcode = byte(0) & 0x0F;
      const bool masked = (byte(1) & 0x80) != 0;
      std::uint64_t length = byte(1) & 0x7F;
      std::size_t pos = 2;
      if (length == 126) {
        if (raw_.size() < 4) return;
        length = (std::uint64_t{byte(2)} << 8) | byte(3);
        pos = 4;
      } else if (length == 127) {
        if (raw_.size() < 10) return;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        pos = 10;
      }
      if (length > kMaxClientMessage) {  // not a frame this client would send: stop parsing
        raw_.clear();
        raw_garbled_ = true;
        return;
      }
      const std::size_t mask_at = pos;
      if (masked) pos += 4;
      if (raw_.size() < pos + length) return;
      std::string payload = raw_.substr(pos, static_cast<std::size_t>(length));
      if (masked)
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= raw_[mask_at + i % 4];
      raw_.erase(0, pos + static_cast<std::size_t>(length));
      if (raw_garbled_) continue;
      if (opcode == 0x1 || opcode == 0x2 || opcode == 0x0) {
        raw_message_ += payload;
        if (fin) {
          impl_->frozen_payload(*this, raw_message_);
          raw_message_.clear();
        }
      } else if (opcode == 0x8 && payload.size() >= 2) {
        impl_->frozen_close(static_cast<std::uint16_t>((byte_of(payload, 0) << 8) | byte_of(payload, 1)));
      }
    }
  }

  static unsigned byte_of(const std::string& s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

  Server* impl_;
  websocket::stream<Stream> ws_;
  http::request<http::string_body> req_;
  GatewayPort port_;
  beast::flat_buffer buffer_;
  std::deque<Out> queue_;  // front is in flight while writing_; deque keeps it in place
  bool writing_ = false;
  bool close_queued_ = false;
  bool dead_ = false;
  bool frozen_ = false;
  std::array<char, 4096> raw_chunk_{};  // frozen: one read's bytes
  std::string raw_;                     // frozen: bytes not yet parsed into frames
  std::string raw_message_;             // frozen: a fragmented message so far
  bool raw_garbled_ = false;            // frozen: framing lost, bytes only drained
};

template <class Stream>
class HttpSession : public RestConn, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Server* impl, Stream stream, GatewayPort port)
      : impl_(impl), stream_(std::move(stream)), timer_(impl->ioc_), port_(port) {}

  void start_plain() { read(); }

  // With handshake threads the handshake's steps run there (its handler's executor; nothing else
  // touches the stream meanwhile: the connection is listed in rest_conns_ only at its first
  // request), and its end comes back to the io thread.
  void start_tls() {
    if (impl_->handshake_threads_.empty()) {
      stream_.async_handshake(ssl::stream_base::server,
                              beast::bind_front_handler(&HttpSession::on_handshake, this->shared_from_this()));
      return;
    }
    stream_.async_handshake(ssl::stream_base::server,
                            asio::bind_executor(impl_->handshakes_, [self = this->shared_from_this()](
                                                                         beast::error_code ec) {
                              asio::post(self->impl_->ioc_, [self, ec] { self->on_handshake(ec); });
                            }));
  }

  // A connection with a request in hand answers it first: the client may already hold the
  // whole answer while the write's completion is still queued here.
  void close_if_idle() override {
    if (upgraded_) return;
    if (busy_) {
      close_when_idle_ = true;
      return;
    }
    close();
  }

 private:
  void on_handshake(beast::error_code ec) {
    if (ec) return close();
    read();
  }

  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::on_read, this->shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return close();
    arrived_ = std::chrono::steady_clock::now();
    request_ = parser_->release();
    if (websocket::is_upgrade(request_) && !starts_with(request_.target(), "/api/")) {
      upgraded_ = true;
      impl_->upgrade(std::move(stream_), std::move(request_), port_);
      return;
    }
    if (connection_ == 0) {
      connection_ = impl_->next_rest_connection();
      impl_->add_rest_conn(this->weak_from_this());
    }
    busy_ = true;
    impl_->record_rest(request_, connection_);
    if (impl_->lookup_held(request_)) {
      impl_->hold([self = this->shared_from_this()] { self->hold_then_answer(); });
      return;
    }
    hold_then_answer();
  }

  // The REST delay runs on this connection's timer, so requests on other connections are
  // held side by side; the answer is decided when it ends.
  void hold_then_answer() {
    const auto delay = impl_->rest_delay(request_);
    if (delay <= std::chrono::milliseconds::zero()) return decide_and_answer();
    timer_.expires_after(delay);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->decide_and_answer();
    });
  }

  void decide_and_answer() { answer(impl_->decide(request_, arrived_), request_.keep_alive()); }

  void answer(Decision decision, bool keep_alive) {
    if (decision.no_answer) return close();
    response_ = std::move(decision.response);
    response_.keep_alive(keep_alive && !decision.close_after);
    response_.prepare_payload();
    // RFC 9110 8.6: no Content-Length on a 204.
    if (response_.result() == http::status::no_content) response_.erase(http::field::content_length);
    if (decision.delay > std::chrono::milliseconds::zero()) {
      timer_.expires_after(decision.delay);
      timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (ec || self->closed_) return;
        self->write();
      });
      return;
    }
    write();
  }

  void write() {
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&HttpSession::on_write, this->shared_from_this()));
  }

  void on_write(beast::error_code ec, std::size_t) {
    busy_ = false;
    if (!ec) impl_->count_rest_answer_written();
    if (ec || !response_.keep_alive() || close_when_idle_) return close();
    read();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    close_socket(stream_);
  }

  Server* impl_;
  Stream stream_;
  asio::steady_timer timer_;
  GatewayPort port_;
  http::request<http::string_body> request_;  // the one being answered
  std::chrono::steady_clock::time_point arrived_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  int connection_ = 0;
  bool busy_ = false;
  bool close_when_idle_ = false;
  bool upgraded_ = false;
  bool closed_ = false;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::map<std::string, std::string> lower_headers(const http::request<http::string_body>& req) {
  std::map<std::string, std::string> out;
  for (const auto& field : req) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto [it, inserted] = out.emplace(name, std::string(field.value()));
    if (!inserted) it->second += ", " + std::string(field.value());
  }
  return out;
}

// Asio opens sockets without close-on-exec, so a bot process a test spawns would inherit them:
// a listener closed here would then go on accepting connections in the child (which never
// answers them), and a connection closed here would stay open there.
void keep_from_children(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

Server::Server(Options options) : options_(std::move(options)) {
  if (options_.tls) {
    ssl_ctx_.emplace(ssl::context::tls_server);
    ssl_ctx_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    ssl_ctx_->use_certificate_chain_file(options_.cert_file, ec);
    if (ec) throw std::runtime_error("stand-in: cannot load " + options_.cert_file + ": " + ec.message());
    ssl_ctx_->use_private_key_file(options_.key_file, ssl::context::pem, ec);
    if (ec) throw std::runtime_error("stand-in: cannot load " + options_.key_file + ": " + ec.message());
  }
  listen(GatewayPort::main);
  listen(GatewayPort::resume);
  port_ = main_.port;
  // A fault in one handler must not take the peer down with it.
  const auto run = [](asio::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "stand-in: handler failed: %s\n", e.what());
      }
    }
  };
  if (ssl_ctx_) {
    const int threads = std::max(0, options_.handshake_threads.value_or(default_handshake_threads()));
    for (int i = 0; i < threads; ++i) handshake_threads_.emplace_back([this, run] {
      const auto work = asio::make_work_guard(handshakes_);
      run(handshakes_);
    });
  }
  thread_ = std::thread([this, run] { run(ioc_); });
}

Server::~Server() {
  asio::post(ioc_, [this] {
    beast::error_code ec;
    main_.acceptor.close(ec);
    resume_.acceptor.close(ec);
    for (auto& weak : gateways_)
      if (auto conn = weak.lock()) conn->drop();
    for (auto& weak : rest_conns_)
      if (auto conn = weak.lock()) conn->close_if_idle();
    held_.clear();
    ioc_.stop();
  });
  thread_.join();
  handshakes_.stop();
  for (auto& thread : handshake_threads_) thread.join();
  // Handshake steps still queued hold sessions whose sockets belong to ioc_: they run out now,
  // while ioc_ exists (what they start waits in the stopped ioc_ and goes with it).
  handshakes_.restart();
  handshakes_.poll();
}

// Binds the port's listener (an ephemeral port the first time, the same one when it reopens)
// and starts accepting. Throws when the port cannot be had.
void Server::listen(GatewayPort port) {
  Listener& l = listener(port);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), l.port);
  l.acceptor.open(endpoint.protocol());
  // SO_REUSEADDR: the port may be bound again while connections accepted on it live on.
  l.acceptor.set_option(tcp::acceptor::reuse_address(true));
  l.acceptor.bind(endpoint);
  keep_from_children(l.acceptor.native_handle());
  l.acceptor.listen();
  l.port = l.acceptor.local_endpoint().port();
  accept(port);
}

void Server::accept(GatewayPort port) {
  Listener& l = listener(port);
  l.acceptor.async_accept([this, port, &l](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) return;
    if (!ec && take_close_next_connection()) {
      beast::error_code ignored;
      socket.close(ignored);
    } else if (!ec) {
      if (const auto stall = take_stall_next_connection(); stall > 0ms) {
        auto timer = std::make_shared<asio::steady_timer>(ioc_, stall);
        auto held = std::make_shared<tcp::socket>(std::move(socket));
        timer->async_wait([this, port, timer, held](beast::error_code) { serve(std::move(*held), port); });
      } else {
        serve(std::move(socket), port);
      }
    }
    accept(port);
  });
}

void Server::serve(tcp::socket socket, GatewayPort port) {
  // Small frames (ACKs, op 9) must not wait on Nagle behind a delayed ACK.
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  keep_from_children(socket.native_handle());
  if (ssl_ctx_) {
    std::make_shared<HttpSession<TlsStream>>(this, TlsStream(std::move(socket), *ssl_ctx_), port)
        ->start_tls();
  } else {
    std::make_shared<HttpSession<PlainStream>>(this, PlainStream(std::move(socket)), port)->start_plain();
  }
}

std::chrono::milliseconds Server::take_stall_next_connection() {
  std::lock_guard lock(mu_);
  return std::exchange(stall_next_connection_, 0ms);
}

bool Server::take_close_next_connection() {
  std::lock_guard lock(mu_);
  if (close_next_connections_ <= 0) return false;
  --close_next_connections_;
  return true;
}

void Server::count_rest_answer_written() {
  std::lock_guard lock(mu_);
  ++rest_answers_written_;
}

int Server::next_rest_connection() {
  std::lock_guard lock(mu_);
  return ++rest_connections_;
}

bool Server::record_rest(const http::request<http::string_body>& req, int connection) {
  RecordedRequest rec{std::string(req.method_string()), std::string(req.target()), lower_headers(req),
                      req.body(), connection};
  log("rest " + rec.method + " " + rec.target + (rec.body.empty() ? "" : " " + rec.body));
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(rec));
  return true;
}

bool Server::lookup_held(const http::request<http::string_body>& req) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  std::lock_guard lock(mu_);
  return hold_lookup_ && req.method() == http::verb::get &&
         (path == kApiPrefix + "/gateway" || path == kApiPrefix + "/gateway/bot");
}

Decision Server::decide(const http::request<http::string_body>& req,
                        std::chrono::steady_clock::time_point arrived) {
  Decision decision;
  auto& res = decision.response;
  res.version(11);
  const std::string method(req.method_string());
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));

  auto json_answer = [&](http::status status, const Json& body) {
    res.result(status);
    res.set(http::field::content_type, "application/json");
    res.body() = dump(body);
  };

  std::unique_lock lock(mu_);
  const std::string key = method + " " + target;
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (!starts_with(key, it->key)) continue;
    CannedResponse canned = std::move(it->response);
    queued_.erase(it);
    res.result(canned.status);
    for (const auto& [name, value] : canned.headers) res.set(name, value);
    res.body() = canned.body;
    if (!canned.body.empty() && res.find(http::field::content_type) == res.end())
      res.set(http::field::content_type, "application/json");
    decision.delay = canned.delay;
    decision.close_after = canned.close_after;
    decision.no_answer = canned.no_answer;
    return decision;
  }

  // Rate-limit headers as rate-limits.md shows them, with room left in the bucket.
  auto rate_headers = [&](const std::string& bucket) {
    auto reset = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()) + 1s;
    char reset_text[32];
    std::snprintf(reset_text, sizeof reset_text, "%.3f", reset.count());
    res.set("x-ratelimit-limit", std::to_string(kRateLimitPerBucket));
    res.set("x-ratelimit-remaining", std::to_string(kRateLimitPerBucket - 1));
    res.set("x-ratelimit-reset", reset_text);
    res.set("x-ratelimit-reset-after", "1.000");
    res.set("x-ratelimit-bucket", bucket);
  };

  // reference.md: a missing or wrong bot token is answered 401 "401: Unauthorized".
  auto authorized = [&](bool required) {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return !required;
    std::string_view value = it->value();
    if (options_.token.empty()) return true;
    return starts_with(value, "Bot ") && value.substr(4) == options_.token;
  };
  auto unauthorized = [&] { json_answer(http::status::unauthorized, error_body("401: Unauthorized", 0)); };

  if (!starts_with(path, kApiPrefix + "/")) {
    json_answer(http::status::not_found, error_body("404: Not Found", 0));
    return decision;
  }
  const auto parts = split_path(std::string_view(path).substr(kApiPrefix.size()));

  if (!parts.empty() && parts[0] == "gateway" && parts.size() <= 2 &&
      (parts.size() == 1 || parts[1] == "bot")) {
    if (req.method() != http::verb::get) {
      json_answer(http::status::method_not_allowed, error_body("405: Method Not Allowed", 0));
      return decision;
    }
    const bool bot = parts.size() == 2;
    if (!authorized(bot) || (bot && token_reset_)) {
      unauthorized();
      return decision;
    }
    std::string url = gateway_url_override_
                          ? *gateway_url_override_
                          : std::string(ssl_ctx_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
    Json body{{"url", url}};
    if (bot) {
      const auto now = std::chrono::steady_clock::now();
      body["shards"] = 1;
      body["session_start_limit"] = {{"total", identify_daily_limit_},
                                     {"remaining", starts_remaining(now)},
                                     {"reset_after", starts_reset_after(now).count()},
                                     {"max_concurrency", max_concurrency_}};
    }
    rate_headers("gateway");
    json_answer(http::status::ok, body);
    return decision;
  }

  if (parts.size() == 5 && parts[0] == "applications" && parts[2] == "guilds" && parts[4] == "commands") {
    if (req.method() != http::verb::put && req.method() != http::verb::get) {
      json_answer(http::status::method_not_allowed, error_body("405: Method Not Allowed", 0));
      return decision;
    }
    if (!authorized(true)) {
      unauthorized();
      return decision;
    }
    const std::string& app = parts[1];
    const std::string& guild = parts[3];
    for (const auto* id : {&app, &guild}) {
      if (!is_snowflake(*id)) {
        json_answer(http::status::bad_request,
                    form_error(id == &app ? "application_id" : "guild_id", "NUMBER_TYPE_COERCE",
                               "Value \"" + *id + "\" is not snowflake."));
        return decision;
      }
    }
    if (guild.find_first_not_of('0') == std::string::npos) {
      json_answer(http::status::not_found, error_body("Unknown Guild", 10004));
      return decision;
    }
    rate_headers("commands-" + app);
    if (req.method() == http::verb::get) {
      auto it = commands_.find(guild);
      json_answer(http::status::ok, it == commands_.end() ? Json::array() : it->second);
      return decision;
    }
    Json list = Json::parse(req.body(), nullptr, false);
    if (list.is_discarded()) {
      json_answer(http::status::bad_request, error_body("The request body contains invalid JSON.", 50109));
      return decision;
    }
    if (!list.is_array()) {
      json_answer(http::status::bad_request,
                  form_error("", "LIST_TYPE_CONVERT", "Only iterables may be used in a ListType"));
      return decision;
    }
    Json answered = Json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Json& cmd = list[i];
      if (!cmd.is_object() || !cmd.contains("name") || !cmd["name"].is_string()) {
        json_answer(http::status::bad_request,
                    form_error(std::to_string(i) + ".name", "BASE_TYPE_REQUIRED", "This field is required"));
        return decision;
      }
      Json out = cmd;
      out["id"] = std::to_string(next_command_id_++);
      out["application_id"] = app;
      out["guild_id"] = guild;
      out["version"] = std::to_string(next_command_id_++);
      if (!out.contains("type")) out["type"] = 1;
      if (!out.contains("description")) out["description"] = "";
      if (!out.contains("default_member_permissions")) out["default_member_permissions"] = nullptr;
      if (!out.contains("nsfw")) out["nsfw"] = false;
      if (!out.contains("dm_permission")) out["dm_permission"] = true;
      if (!out.contains("contexts")) out["contexts"] = nullptr;
      if (!out.contains("integration_types")) out["integration_types"] = Json::array({0});
      answered.push_back(std::move(out));
    }
    commands_[guild] = answered;
    json_answer(http::status::ok, answered);
    return decision;
  }

  if (parts.size() == 4 && parts[0] == "interactions" && parts[3] == "callback") {
    if (req.method() != http::verb::post) {
      json_answer(http::status::method_not_allowed, error_body("405: Method Not Allowed", 0));
      return decision;
    }
    const std::string& id = parts[1];
    const auto now = std::chrono::steady_clock::now();
    auto refuse = [&](http::status status, const Json& error) {
      refused_.push_back(RefusedCallback{id, int_member(error, "code"), now});
      log("rest refused callback " + id + " with " + std::to_string(int_member(error, "code")));
      json_answer(status, error);
    };
    Json body = Json::parse(req.body(), nullptr, false);
    if (body.is_discarded()) {
      refuse(http::status::bad_request, error_body("The request body contains invalid JSON.", 50109));
      return decision;
    }
    if (auto it = interactions_.find(id); it != interactions_.end()) {
      if (it->second.acknowledged) {
        refuse(http::status::bad_request, error_body("Interaction has already been acknowledged.", 40060));
        return decision;
      }
      if (it->second.dispatched && arrived - *it->second.dispatched > interaction_window_) {
        refuse(http::status::not_found, error_body("Unknown interaction", 10062));
        return decision;
      }
    }
    if (body.is_object() && body.contains("data") && body["data"].is_object() &&
        body["data"].contains("content") && body["data"]["content"].is_string()) {
      const std::string& content = body["data"]["content"].get_ref<const std::string&>();
      if (code_points(content) > kMaxContentChars) {
        refuse(http::status::bad_request, form_error("data.content", "BASE_TYPE_MAX_LENGTH",
                                                     "Must be 2000 or fewer in length."));
        return decision;
      }
    }
    callbacks_.push_back(std::make_shared<const Callback>(Callback{parts[1], parts[2], std::move(body), now}));
    if (callback_observer_) {
      // Only this thread appends, so the element stays put while the observer reads it.
      lock.unlock();
      callback_observer_(*callbacks_.back(), now);
      lock.lock();
    }
    answered(parts[1], parts[2], callbacks_.back()->body);
    if (flush_soon_) {
      flush_soon_ = false;
      // After this answer is on its way, as Discord's message events follow the callback.
      asio::post(ioc_, [this] { flush_all(); });
    }
    rate_headers("interaction-" + parts[1]);
    res.result(http::status::no_content);
    return decision;
  }

  if (parts.size() == 5 && parts[0] == "webhooks" && parts[3] == "messages" && parts[4] == "@original") {
    if (req.method() != http::verb::patch) {
      json_answer(http::status::method_not_allowed, error_body("405: Method Not Allowed", 0));
      return decision;
    }
    const auto known = tokens_.find(parts[2]);
    const auto state = known == tokens_.end() ? interactions_.end() : interactions_.find(known->second);
    if (state == interactions_.end() || state->second.original_message_id.empty() ||
        (!state->second.application_id.empty() && state->second.application_id != parts[1])) {
      log("rest refused edit with 10015");
      json_answer(http::status::not_found, error_body("Unknown Webhook", 10015));
      return decision;
    }
    InteractionState& answered_state = state->second;
    if (answered_state.dispatched && arrived - *answered_state.dispatched > interaction_token_life_) {
      json_answer(http::status::unauthorized, error_body("Invalid Webhook Token", 50027));
      return decision;
    }
    Json body = Json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      json_answer(http::status::bad_request, error_body("The request body contains invalid JSON.", 50109));
      return decision;
    }
    const std::string& message_id = answered_state.original_message_id;
    if (body.contains("content") && body["content"].is_string()) {
      const std::string& content = body["content"].get_ref<const std::string&>();
      if (code_points(content) > kMaxContentChars) {
        json_answer(http::status::bad_request,
                    form_error("content", "BASE_TYPE_MAX_LENGTH", "Must be 2000 or fewer in length."));
        return decision;
      }
      remember_message(message_id, content);
    }
    const std::string content = messages_.contains(message_id) ? messages_.at(message_id) : std::string();
    edits_.push_back(MessageEdit{state->first, message_id, content, std::chrono::steady_clock::now()});
    json_answer(http::status::ok, Json{{"id", message_id},
                                       {"channel_id", answered_state.channel_id},
                                       {"type", 0},
                                       {"content", content},
                                       {"application_id", parts[1]},
                                       {"webhook_id", parts[1]},
                                       {"flags", 0}});
    return decision;
  }

  json_answer(http::status::not_found, error_body("404: Not Found", 0));
  return decision;
}

template <class Stream>
void Server::upgrade(Stream stream, http::request<http::string_body> req, GatewayPort port) {
  {
    std::lock_guard lock(mu_);
    gateway_requests_.push_back(RecordedRequest{std::string(req.method_string()), std::string(req.target()),
                                                lower_headers(req), req.body(),
                                                static_cast<int>(gateway_requests_.size()) + 1});
    if (!gateway_enabled_) {
      close_socket(stream);
      return;
    }
  }
  log("gateway upgrade " + std::string(req.target()));
  std::make_shared<WsSession<Stream>>(this, std::move(stream), std::move(req), port)->start();
}

void Server::gateway_open(const std::shared_ptr<GatewayConn>& conn, GatewayPort port) {
  std::erase_if(gateways_, [](const auto& w) { return w.expired(); });
  gateways_.push_back(conn);
  conn->self = conn;
  bool withheld;
  {
    std::lock_guard lock(mu_);
    conn->number = ++gateway_connections_;
    ++gateway_connections_on_[port == GatewayPort::main ? 0 : 1];
    withheld = hello_withheld_;
  }
  if (!withheld) {
    send_op(*conn, 10, Json{{"heartbeat_interval", options_.heartbeat_interval.count()}});
    // The client learns the interval from Hello: from then on it owes heartbeats.
    conn->last_heartbeat = std::chrono::steady_clock::now();
    if (auto timeout = heartbeat_timeout()) arm_heartbeat_timer(*conn, *timeout);
  }
}

std::optional<std::chrono::steady_clock::duration> Server::heartbeat_timeout() {
  std::lock_guard lock(mu_);
  if (heartbeat_timeout_ > std::chrono::milliseconds::zero()) return heartbeat_timeout_;
  if (heartbeat_timeout_factor_ <= 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::milli>(options_.heartbeat_interval) * heartbeat_timeout_factor_);
}

// One timer per connection, re-armed for what is left of the timeout rather than restarted by
// every Heartbeat.
void Server::arm_heartbeat_timer(GatewayConn& conn, std::chrono::steady_clock::duration wait) {
  if (!conn.heartbeat_timer) conn.heartbeat_timer.emplace(ioc_);
  conn.heartbeat_timer->expires_after(wait);
  conn.heartbeat_timer->async_wait([this, weak = conn.self](beast::error_code ec) {
    if (ec) return;
    if (auto alive = weak.lock()) heartbeat_check(*alive);
  });
}

void Server::heartbeat_check(GatewayConn& conn) {
  if (!conn.open || conn.frozen()) return;
  const auto timeout = heartbeat_timeout();
  if (!timeout) return;
  const auto silent = std::chrono::steady_clock::now() - conn.last_heartbeat;
  if (silent <= *timeout) {
    arm_heartbeat_timer(conn, *timeout - silent + std::chrono::milliseconds{1});
    return;
  }
  log("gateway heartbeat timeout on connection " + std::to_string(conn.number));
  // Only the connection serving the session takes it down: one that was already replaced (a
  // Reconnect, a close whose answer never came) just goes.
  if (conn.ready) {
    std::lock_guard lock(mu_);
    if (!conn.session.empty() && conn.session == session_id_) session_gone_ = true;
  }
  set_ready(conn, false);
  conn.close(4009, "Session timed out.");
}

void Server::schedule_session_end(GatewayConn& conn, std::optional<std::chrono::milliseconds> after,
                                  SessionEnd how) {
  if (!after) return;
  auto timer = std::make_shared<asio::steady_timer>(ioc_, *after);
  timer->async_wait([this, timer, weak = conn.self, session = conn.session, how](beast::error_code ec) {
    if (ec) return;
    end_session(weak.lock(), session, how);
  });
}

void Server::end_session(const std::shared_ptr<GatewayConn>& conn, const std::string& session, SessionEnd how) {
  {
    std::lock_guard lock(mu_);
    if (session.empty() || session != session_id_) return;  // a newer session took over
    session_gone_ = true;
  }
  log("gateway ending session " + session);
  if (!conn || !conn->open || conn->frozen() || conn->session != session) return;
  set_ready(*conn, false);
  switch (how) {
    case SessionEnd::close_4009:
      conn->close(4009, "Session timed out.");
      break;
    case SessionEnd::close_4007:
      conn->close(4007, "Invalid seq.");
      break;
    case SessionEnd::invalid_session:
      send_op(*conn, 9, false);
      conn->identified = false;
      break;
  }
}

void Server::prune_session_starts(std::chrono::steady_clock::time_point now) {
  while (!session_starts_.empty() && now - session_starts_.front() >= kIdentifyDailyWindow)
    session_starts_.pop_front();
}

int Server::starts_remaining(std::chrono::steady_clock::time_point now) {
  if (start_limit_) {
    if (now >= start_limit_->reset_at) *start_limit_ = StartLimit{identify_daily_limit_, now + kIdentifyDailyWindow};
    return std::max(0, start_limit_->remaining);
  }
  prune_session_starts(now);
  return std::max(0, identify_daily_limit_ - static_cast<int>(session_starts_.size()));
}

std::chrono::milliseconds Server::starts_reset_after(std::chrono::steady_clock::time_point now) {
  starts_remaining(now);  // a limit past its reset is full again first
  std::chrono::steady_clock::duration left = kIdentifyDailyWindow;
  if (start_limit_) {
    left = start_limit_->reset_at - now;
  } else if (!session_starts_.empty()) {
    left = session_starts_.front() + kIdentifyDailyWindow - now;
  }
  return std::max(std::chrono::milliseconds::zero(), std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

InteractionState& Server::interaction_state(const std::string& id) {
  auto [it, inserted] = interactions_.try_emplace(id);
  if (inserted) {
    interactions_order_.push_back(id);
    while (interactions_order_.size() > kMaxInteractions) {
      // `it` stays valid: only the front of the order goes, and the new id is at its back.
      if (const auto old = interactions_.find(interactions_order_.front()); old != interactions_.end())
        tokens_.erase(old->second.token);
      interactions_.erase(interactions_order_.front());
      interactions_order_.pop_front();
    }
  }
  return it->second;
}

void Server::remember_message(const std::string& id, std::string content) {
  auto [it, inserted] = messages_.insert_or_assign(id, std::move(content));
  if (!inserted) return;
  messages_order_.push_back(id);
  while (messages_order_.size() > kMaxMessages) {
    messages_.erase(messages_order_.front());
    messages_order_.pop_front();
  }
}

std::vector<std::shared_ptr<GatewayConn>> Server::live_gateways() {
  std::vector<std::shared_ptr<GatewayConn>> live;
  for (auto& weak : gateways_)
    if (auto conn = weak.lock(); conn && conn->open) live.push_back(std::move(conn));
  return live;
}

void Server::set_ready(GatewayConn& conn, bool ready) {
  if (conn.ready == ready) return;
  conn.ready = ready;
  std::lock_guard lock(mu_);
  ready_connections_ += ready ? 1 : -1;
  // The session's resume timeout runs from when no connection serves it any more.
  if (ready)
    session_detached_.reset();
  else if (ready_connections_ == 0)
    session_detached_ = std::chrono::steady_clock::now();
}

std::int64_t Server::append_dispatch(const std::string& event, Json d) {
  return append_shared(event, std::make_shared<const Json>(std::move(d)));
}

std::int64_t Server::append_shared(const std::string& event, std::shared_ptr<const Json> d) {
  if (event == "INTERACTION_CREATE" && d->is_object() && d->contains("id") && (*d)["id"].is_string()) {
    InteractionState& state = interaction_state((*d)["id"].get<std::string>());
    if (!state.acknowledged && !state.interaction) {
      state.interaction = d;
      state.dispatched = std::chrono::steady_clock::now();
    }
  }
  history_.push_back(Dispatch{++seq_, event, std::move(d)});
  return seq_;
}

// The text of a dispatch frame, keys in the order a whole-frame dump gives them, without
// copying `d` (a GUILD_CREATE may be megabytes) into a frame object first.
std::string Server::frame_text(const Dispatch& dispatch) {
  std::string out = "{\"d\":";
  out += dump(*dispatch.d);
  out += ",\"op\":0,\"s\":" + std::to_string(dispatch.seq) + ",\"t\":" + dump(Json(dispatch.event)) + "}";
  return out;
}

void Server::answered(const std::string& interaction_id, const std::string& token, const Json& body) {
  InteractionState& state = interaction_state(interaction_id);
  const std::shared_ptr<const Json> interaction = state.interaction;
  // Discord: a wrong token is 401 and the interaction stays open (answered 204 here as before).
  if (interaction && interaction->value("token", "") != token) return;
  state.acknowledged = true;  // Discord takes one answer per interaction
  state.interaction.reset();
  const Json data = body.is_object() && body.contains("data") && body["data"].is_object() ? body["data"]
                                                                                           : Json::object();
  const int type = int_member(body, "type");
  const Json* content = data.contains("content") && data["content"].is_string() ? &data["content"] : nullptr;
  std::string message_id;
  if (interaction) {
    state.token = token;
    state.channel_id = string_member(*interaction, "channel_id");
    state.application_id = string_member(*interaction, "application_id");
    tokens_[token] = interaction_id;
  }
  if (type == 4) {
    message_id = snowflake_now(++message_counter_);
    state.answer_message_id = message_id;
    remember_message(message_id, content ? content->get<std::string>() : std::string());
  } else if (type == 7 && interaction && interaction->contains("message") && (*interaction)["message"].is_object()) {
    const Json& clicked = (*interaction)["message"];
    message_id = string_member(clicked, "id");
    if (!message_id.empty()) {
      if (content)
        remember_message(message_id, content->get<std::string>());
      else if (!messages_.contains(message_id))
        remember_message(message_id, string_member(clicked, "content"));
    }
  }
  if (type == 6 && interaction && interaction->contains("message") && (*interaction)["message"].is_object())
    message_id = string_member((*interaction)["message"], "id");
  state.original_message_id = message_id;
  if (!interaction || !guild_traffic_) return;
  // gateway.md: GUILD_MESSAGES covers guild channels only; ephemeral messages (flag 64) go
  // through DIRECT_MESSAGES instead, which the bot does not ask for.
  if (!interaction->contains("guild_id")) return;
  if (int_member(data, "flags") & kEphemeralFlag) return;
  if (type == 4) {
    append_dispatch("MESSAGE_CREATE", answer_message(*interaction, message_id, data));
    flush_soon_ = true;
  } else if (type == 7 && interaction->contains("message")) {
    append_dispatch("MESSAGE_UPDATE", updated_message(*interaction, data));
    flush_soon_ = true;
  }
}

void Server::flush(GatewayConn& conn) {
  if (!conn.ready) return;
  std::vector<std::pair<std::int64_t, std::string>> frames;
  bool compress;
  {
    std::lock_guard lock(mu_);
    compress = compress_;
    auto first = std::upper_bound(history_.begin(), history_.end(), conn.last_sent,
                                  [](std::int64_t seq, const Dispatch& d) { return seq < d.seq; });
    for (auto it = first; it != history_.end(); ++it) {
      frames.emplace_back(it->seq, frame_text(*it));
      conn.last_sent = it->seq;
    }
  }
  for (auto& [seq, frame] : frames) {
    if (dispatch_observer_) dispatch_observer_(seq, frame, std::chrono::steady_clock::now());
    if (compress)
      conn.send(zlib_compress(frame), true);
    else
      conn.send(std::move(frame), false);
  }
}

void Server::flush_all() {
  for (auto& conn : live_gateways()) flush(*conn);
}

Json Server::record_payload(const std::string& text) {
  const auto arrived = std::chrono::steady_clock::now();
  Json payload = Json::parse(text, nullptr, false);
  std::lock_guard lock(mu_);
  received_.push_back(payload.is_discarded() ? Json(text) : payload);
  if (payload.is_object() && payload.contains("op") && payload["op"] == 1) {
    heartbeats_.push_back(payload.contains("d") ? payload["d"] : Json());
    heartbeat_times_.push_back(arrived);
  }
  return payload;
}

void Server::frozen_payload(GatewayConn&, const std::string& text) {
  record_payload(text);
  log("gateway recv (frozen) " + text);
}

void Server::frozen_close(std::uint16_t code) {
  {
    std::lock_guard lock(mu_);
    client_close_codes_.push_back(code);
  }
  log("gateway close frame (frozen) " + std::to_string(code));
}

void Server::gateway_payload(GatewayConn& conn, const std::string& text) {
  Json payload = record_payload(text);
  log("gateway recv " + text);
  {
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    if (send_rate_limit_) {
      while (!conn.sends.empty() && now - conn.sends.front() >= send_rate_window_) conn.sends.pop_front();
      conn.sends.push_back(now);
      if (conn.sends.size() > static_cast<std::size_t>(std::max(0, send_rate_count_))) {
        lock.unlock();
        log("gateway send rate exceeded on connection " + std::to_string(conn.number));
        set_ready(conn, false);
        conn.close(4008, "Rate limited.");
        return;
      }
    }
  }
  if (text.size() > kMaxClientPayload || payload.is_discarded() || !payload.is_object() ||
      !payload.contains("op") || !payload["op"].is_number_integer()) {
    conn.close(4002, "Decode error.");
    return;
  }
  const Json d = payload.contains("d") ? payload["d"] : Json();
  switch (payload["op"].get<int>()) {
    case 1: {
      conn.last_heartbeat = std::chrono::steady_clock::now();
      bool ack;
      {
        std::lock_guard lock(mu_);
        ack = ack_heartbeats_;
      }
      if (ack && conn.acks) send_op(conn, 11, nullptr);
      break;
    }
    case 2:
      identify(conn, d);
      break;
    case 6:
      resume(conn, d);
      break;
    case 3:
    case 4:
    case 8:
    case 31:
      break;  // presence, voice, member requests: accepted and ignored
    default:
      conn.close(4001, "Unknown opcode.");
      break;
  }
}

void Server::identify(GatewayConn& conn, const Json& d) {
  std::string token =
      d.is_object() && d.contains("token") && d["token"].is_string() ? d["token"].get<std::string>() : "";
  {
    std::lock_guard lock(mu_);
    ++identify_count_;
    identifies_.push_back(Json{{"op", 2}, {"d", d}});
  }
  if (!options_.token.empty() && token != options_.token) {
    conn.close(4004, "Authentication failed.");
    return;
  }
  if (conn.identified) {
    conn.close(4005, "Already authenticated.");
    return;
  }
  bool exhausted = false, too_fast = false;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    prune_session_starts(now);
    exhausted = token_reset_ || starts_remaining(now) <= 0;
    // gateway.md: past the limit Discord resets the token; it stays dead however long one waits.
    if (exhausted) token_reset_ = true;
    if (!exhausted && identify_rate_limit_) {
      const auto recent = std::count_if(session_starts_.begin(), session_starts_.end(),
                                        [&](auto at) { return now - at < identify_rate_window_; });
      too_fast = recent >= max_concurrency_;
    }
    if (!exhausted && !too_fast) {
      session_starts_.push_back(now);
      if (start_limit_) --start_limit_->remaining;
    }
  }
  if (exhausted) {
    // gateway.md: past the daily limit Discord resets the token; every later attempt fails.
    conn.close(4004, "Authentication failed.");
    return;
  }
  if (too_fast) {
    // gateway.md: identifying beyond max_concurrency is answered with Invalid Session.
    send_op(conn, 9, false);
    return;
  }
  std::uint64_t app_id = application_id_from_token(token);
  if (app_id == 0) app_id = kApplicationId;
  // Every other connection belonged to the old session.
  for (auto& other : live_gateways())
    if (other.get() != &conn) set_ready(*other, false);
  {
    std::lock_guard lock(mu_);
    session_id_ = random_hex(32);
    session_gone_ = false;
    seq_ = 0;
    history_.clear();
    Json ready{
        {"v", kApiVersion},
        {"user",
         {{"id", std::to_string(app_id)},
          {"username", "attendance"},
          {"discriminator", "0"},
          {"global_name", nullptr},
          {"avatar", nullptr},
          {"bot", true},
          {"verified", true},
          {"mfa_enabled", false},
          {"flags", 0}}},
        {"guilds", guild_traffic_ ? Json::array({{{"id", kGuildId}, {"unavailable", true}}}) : Json::array()},
        {"session_id", session_id_},
        {"resume_gateway_url", resume_url_override_ ? *resume_url_override_
                                                     : std::string(ssl_ctx_ ? "wss" : "ws") + "://127.0.0.1:" +
                                                           std::to_string(resume_.port)},
        {"shard", d.is_object() && d.contains("shard") ? d["shard"] : Json::array({0, 1})},
        {"application", {{"id", std::to_string(app_id)}, {"flags", 565248}}},
        {"user_settings", Json::object()},
        {"relationships", Json::array()},
        {"private_channels", Json::array()},
        {"presences", Json::array()},
        {"guild_join_requests", Json::array()},
        {"geo_ordered_rtc_regions", {"rotterdam", "frankfurt"}},
        {"_trace", {"[\"gateway-prd-standin-1\",{\"micros\":1234}]"}}};
    append_dispatch("READY", std::move(ready));
    // gateway.md: the guilds READY lists as unavailable arrive next, one GUILD_CREATE each.
    if (guild_traffic_) {
      if (!guild_create_) guild_create_ = std::make_shared<const Json>(guild_create(guild_create_bytes_));
      append_shared("GUILD_CREATE", guild_create_);
    }
  }
  std::optional<std::chrono::milliseconds> end_after;
  SessionEnd how;
  {
    std::lock_guard lock(mu_);
    conn.session = session_id_;
    end_after = end_after_ready_;
    how = end_after_ready_how_;
  }
  conn.identified = true;
  conn.last_sent = 0;
  set_ready(conn, true);
  flush(conn);
  schedule_session_end(conn, end_after, how);
}

void Server::resume(GatewayConn& conn, const Json& d) {
  std::string token, session;
  std::int64_t seq = 0;
  if (d.is_object()) {
    if (d.contains("token") && d["token"].is_string()) token = d["token"].get<std::string>();
    if (d.contains("session_id") && d["session_id"].is_string()) session = d["session_id"].get<std::string>();
    if (d.contains("seq") && d["seq"].is_number_integer()) seq = d["seq"].get<std::int64_t>();
  }
  bool ok;
  bool bad_seq = false;
  bool exhausted = false;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    ++resume_count_;
    resumes_.push_back(Json{{"op", 6}, {"d", d}});
    exhausted = token_reset_ || (!start_limit_ && starts_remaining(now) <= 0);
    // A session nobody served for longer than the resume timeout is gone.
    const bool expired = ready_connections_ == 0 && session_detached_ &&
                         now - *session_detached_ > session_resume_timeout_;
    ok = resume_accepted_ && !session_id_.empty() && session == session_id_ && !session_gone_ && !expired;
    bad_seq = ok && (seq < 0 || seq > seq_);
  }
  if ((!options_.token.empty() && token != options_.token) || exhausted) {
    conn.close(4004, "Authentication failed.");
    return;
  }
  if (bad_seq) {
    conn.close(4007, "Invalid seq.");
    return;
  }
  if (!ok) {
    send_op(conn, 9, false);
    return;
  }
  for (auto& other : live_gateways())
    if (other.get() != &conn) set_ready(*other, false);
  {
    std::lock_guard lock(mu_);
    append_dispatch("RESUMED", Json{{"_trace", {"[\"gateway-prd-standin-1\",{\"micros\":321}]"}}});
  }
  std::optional<std::chrono::milliseconds> end_after;
  SessionEnd how;
  {
    std::lock_guard lock(mu_);
    conn.session = session_id_;
    end_after = end_after_resumed_;
    how = end_after_resumed_how_;
  }
  conn.identified = true;
  conn.last_sent = seq;
  set_ready(conn, true);
  flush(conn);
  schedule_session_end(conn, end_after, how);
}

void Server::gateway_closed(GatewayConn& conn, std::optional<std::uint16_t> client_code) {
  conn.open = false;
  set_ready(conn, false);
  if (client_code) {
    std::lock_guard lock(mu_);
    client_close_codes_.push_back(*client_code);
  }
  log("gateway closed" + (client_code ? " by client with " + std::to_string(*client_code) : std::string()));
}

// ---------------- FakeDiscord ----------------

class FakeDiscord::Impl : public Server {
 public:
  using Server::Server;
};

FakeDiscord::FakeDiscord(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeDiscord::~FakeDiscord() = default;

std::uint16_t FakeDiscord::port() const { return impl_->port_; }

std::string FakeDiscord::api_url() const {
  return std::string(impl_->options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         kApiPrefix;
}

std::string FakeDiscord::gateway_url() const {
  return std::string(impl_->options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port());
}

std::uint16_t FakeDiscord::resume_port() const { return impl_->resume_.port; }

std::string FakeDiscord::resume_gateway_url() const {
  return std::string(impl_->options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(resume_port());
}

void FakeDiscord::set_rest_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu_);
  impl_->rest_delay_ = delay;
}

void FakeDiscord::hold_request(const std::string& method, const std::string& path_prefix,
                               std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu_);
  impl_->holds_.emplace_back(method + " " + path_prefix, delay);
}

void FakeDiscord::set_interaction_window(std::chrono::milliseconds window) {
  std::lock_guard lock(impl_->mu_);
  impl_->interaction_window_ = window;
}

void FakeDiscord::set_interaction_token_life(std::chrono::milliseconds life) {
  std::lock_guard lock(impl_->mu_);
  impl_->interaction_token_life_ = life;
}

std::vector<RefusedCallback> FakeDiscord::refused_callbacks() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->refused_;
}

std::vector<MessageEdit> FakeDiscord::message_edits() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->edits_;
}

std::optional<std::string> FakeDiscord::message_content(const std::string& message_id) const {
  std::lock_guard lock(impl_->mu_);
  auto it = impl_->messages_.find(message_id);
  if (it == impl_->messages_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeDiscord::answer_message_id(const std::string& interaction_id) const {
  std::lock_guard lock(impl_->mu_);
  auto it = impl_->interactions_.find(interaction_id);
  if (it == impl_->interactions_.end() || it->second.answer_message_id.empty()) return std::nullopt;
  return it->second.answer_message_id;
}

int FakeDiscord::gateway_connections_on(GatewayPort port) const {
  std::lock_guard lock(impl_->mu_);
  return impl_->gateway_connections_on_[port == GatewayPort::main ? 0 : 1];
}

void FakeDiscord::set_resume_url_override(const std::string& url) {
  std::lock_guard lock(impl_->mu_);
  if (url.empty())
    impl_->resume_url_override_.reset();
  else
    impl_->resume_url_override_ = url;
}

void FakeDiscord::set_refuse_connections(GatewayPort which, bool refuse) {
  std::string error;
  impl_->run_sync([&] {
    auto& l = impl_->listener(which);
    if (refuse == l.refused) return;
    l.refused = refuse;
    beast::error_code ec;
    if (refuse) {
      l.acceptor.close(ec);
      return;
    }
    try {
      impl_->listen(which);
    } catch (const std::exception& e) {
      l.acceptor.close(ec);
      l.refused = true;
      error = e.what();
    }
  });
  if (!error.empty())
    throw std::runtime_error("stand-in: cannot listen on port " + std::to_string(impl_->listener(which).port) +
                             " again: " + error);
}

void FakeDiscord::set_max_concurrency(int n) {
  std::lock_guard lock(impl_->mu_);
  impl_->max_concurrency_ = std::max(1, n);
}

void FakeDiscord::set_identify_rate_limit(bool on) {
  std::lock_guard lock(impl_->mu_);
  impl_->identify_rate_limit_ = on;
}

void FakeDiscord::set_identify_rate_window(std::chrono::milliseconds window) {
  std::lock_guard lock(impl_->mu_);
  impl_->identify_rate_window_ = window;
}

void FakeDiscord::set_identify_daily_limit(int total) {
  std::lock_guard lock(impl_->mu_);
  impl_->identify_daily_limit_ = std::max(0, total);
}

void FakeDiscord::set_session_start_limit(int remaining, std::chrono::milliseconds reset_after) {
  std::lock_guard lock(impl_->mu_);
  impl_->start_limit_ =
      Server::StartLimit{std::max(0, remaining), std::chrono::steady_clock::now() + std::max(0ms, reset_after)};
}

bool FakeDiscord::token_reset() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->token_reset_;
}

int FakeDiscord::identifies_counted() const {
  std::lock_guard lock(impl_->mu_);
  impl_->prune_session_starts(std::chrono::steady_clock::now());
  return static_cast<int>(impl_->session_starts_.size());
}

void FakeDiscord::set_heartbeat_timeout_factor(double factor) {
  std::lock_guard lock(impl_->mu_);
  impl_->heartbeat_timeout_factor_ = factor;
}

void FakeDiscord::set_heartbeat_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mu_);
  impl_->heartbeat_timeout_ = timeout;
}

void FakeDiscord::set_session_resume_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mu_);
  impl_->session_resume_timeout_ = timeout;
}

void FakeDiscord::set_send_rate_limit(bool on) {
  std::lock_guard lock(impl_->mu_);
  impl_->send_rate_limit_ = on;
}

void FakeDiscord::set_send_rate(int count, std::chrono::milliseconds window) {
  std::lock_guard lock(impl_->mu_);
  impl_->send_rate_count_ = count;
  impl_->send_rate_window_ = window;
}

void FakeDiscord::set_end_sessions_after_ready(std::optional<std::chrono::milliseconds> after, SessionEnd how) {
  std::lock_guard lock(impl_->mu_);
  impl_->end_after_ready_ = after;
  impl_->end_after_ready_how_ = how;
}

void FakeDiscord::set_end_sessions_after_resumed(std::optional<std::chrono::milliseconds> after,
                                                 SessionEnd how) {
  std::lock_guard lock(impl_->mu_);
  impl_->end_after_resumed_ = after;
  impl_->end_after_resumed_how_ = how;
}

void FakeDiscord::queue_response(const std::string& method, const std::string& path_prefix,
                                 CannedResponse response) {
  std::lock_guard lock(impl_->mu_);
  impl_->queued_.push_back(Server::Queued{method + " " + path_prefix, std::move(response)});
}

void FakeDiscord::set_gateway_url_override(const std::string& url) {
  std::lock_guard lock(impl_->mu_);
  impl_->gateway_url_override_ = url;
}

void FakeDiscord::hold_gateway_lookup(bool hold) {
  impl_->run_sync([&] {
    {
      std::lock_guard lock(impl_->mu_);
      impl_->hold_lookup_ = hold;
    }
    if (!hold) {
      auto held = std::move(impl_->held_);
      impl_->held_.clear();
      for (auto& answer : held) answer();
    }
  });
}

std::vector<RecordedRequest> FakeDiscord::requests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->requests_;
}

int FakeDiscord::rest_connections() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->rest_connections_;
}

int FakeDiscord::rest_answers_written() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->rest_answers_written_;
}

void FakeDiscord::close_next_connections(int n) {
  std::lock_guard lock(impl_->mu_);
  impl_->close_next_connections_ = n;
}

void FakeDiscord::stall_next_connection(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu_);
  impl_->stall_next_connection_ = delay;
}

void FakeDiscord::close_rest_connections() {
  impl_->run_sync([&] {
    for (auto& weak : impl_->rest_conns_)
      if (auto conn = weak.lock()) conn->close_if_idle();
  });
}

Records<Callback> FakeDiscord::callbacks() const {
  std::lock_guard lock(impl_->mu_);
  return Records<Callback>(impl_->callbacks_);
}

nlohmann::json FakeDiscord::registered_commands(const std::string& guild_id) const {
  std::lock_guard lock(impl_->mu_);
  auto it = impl_->commands_.find(guild_id);
  return it == impl_->commands_.end() ? nlohmann::json() : it->second;
}

void FakeDiscord::set_gateway_enabled(bool enabled) {
  std::lock_guard lock(impl_->mu_);
  impl_->gateway_enabled_ = enabled;
}

void FakeDiscord::set_hello_withheld(bool withheld) {
  std::lock_guard lock(impl_->mu_);
  impl_->hello_withheld_ = withheld;
}

void FakeDiscord::set_ack_heartbeats(bool ack) {
  std::lock_guard lock(impl_->mu_);
  impl_->ack_heartbeats_ = ack;
}

void FakeDiscord::set_compress(bool compress) {
  std::lock_guard lock(impl_->mu_);
  impl_->compress_ = compress;
}

void FakeDiscord::set_resume_accepted(bool accepted) {
  std::lock_guard lock(impl_->mu_);
  impl_->resume_accepted_ = accepted;
}

int FakeDiscord::gateway_connections() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->gateway_connections_;
}

int FakeDiscord::identify_count() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->identify_count_;
}

int FakeDiscord::resume_count() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->resume_count_;
}

int FakeDiscord::heartbeat_count() const {
  std::lock_guard lock(impl_->mu_);
  return static_cast<int>(impl_->heartbeats_.size());
}

std::vector<nlohmann::json> FakeDiscord::identifies() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->identifies_;
}

std::vector<nlohmann::json> FakeDiscord::resumes() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->resumes_;
}

std::vector<nlohmann::json> FakeDiscord::received() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->received_;
}

std::vector<std::uint16_t> FakeDiscord::client_close_codes() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->client_close_codes_;
}

bool FakeDiscord::session_ready() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->ready_connections_ > 0;
}

std::vector<RecordedRequest> FakeDiscord::gateway_requests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->gateway_requests_;
}

std::vector<nlohmann::json> FakeDiscord::heartbeats() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->heartbeats_;
}

std::vector<std::chrono::steady_clock::time_point> FakeDiscord::heartbeat_times() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->heartbeat_times_;
}

std::string FakeDiscord::session_id() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->session_id_;
}

std::int64_t FakeDiscord::last_seq() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->seq_;
}

void FakeDiscord::set_log(std::function<void(const std::string&)> sink) {
  impl_->run_sync([&] { impl_->log_ = std::move(sink); });
}

std::int64_t FakeDiscord::dispatch(const std::string& event, nlohmann::json d) {
  std::int64_t seq;
  {
    std::lock_guard lock(impl_->mu_);
    seq = impl_->append_dispatch(event, std::move(d));
  }
  impl_->run_sync([&] { impl_->flush_all(); });
  return seq;
}

void FakeDiscord::set_guild_traffic(bool on) {
  std::lock_guard lock(impl_->mu_);
  impl_->guild_traffic_ = on;
}

void FakeDiscord::set_guild_create_bytes(std::size_t bytes) {
  std::lock_guard lock(impl_->mu_);
  if (bytes != impl_->guild_create_bytes_) impl_->guild_create_.reset();
  impl_->guild_create_bytes_ = bytes;
}

std::int64_t FakeDiscord::dispatch_member_message() {
  std::int64_t seq;
  {
    std::lock_guard lock(impl_->mu_);
    const std::string id = snowflake_now(++impl_->message_counter_);
    seq = impl_->append_dispatch("MESSAGE_CREATE",
                                 member_message(id, Member{"80351110224678912", "nelly", "Nelly"}));
  }
  impl_->run_sync([&] { impl_->flush_all(); });
  return seq;
}

void FakeDiscord::set_dispatch_observer(DispatchObserver observer) {
  impl_->run_sync([&] { impl_->dispatch_observer_ = std::move(observer); });
}

void FakeDiscord::set_callback_observer(CallbackObserver observer) {
  impl_->run_sync([&] { impl_->callback_observer_ = std::move(observer); });
}

std::vector<std::int64_t> FakeDiscord::dispatch_batch(const std::string& event,
                                                      std::vector<nlohmann::json> ds) {
  std::vector<std::int64_t> seqs;
  seqs.reserve(ds.size());
  {
    std::lock_guard lock(impl_->mu_);
    for (auto& d : ds) seqs.push_back(impl_->append_dispatch(event, std::move(d)));
  }
  impl_->run_sync([&] { impl_->flush_all(); });
  return seqs;
}

void FakeDiscord::forget_dispatches_through(std::int64_t seq) {
  std::lock_guard lock(impl_->mu_);
  std::erase_if(impl_->history_, [seq](const Dispatch& d) { return d.seq <= seq; });
}

void FakeDiscord::send_heartbeat_request() {
  impl_->run_sync([&] {
    for (auto& conn : impl_->live_gateways()) impl_->send_op(*conn, 1, nullptr);
  });
}

void FakeDiscord::send_reconnect() {
  impl_->run_sync([&] {
    for (auto& conn : impl_->live_gateways()) {
      impl_->send_op(*conn, 7, nullptr);
      impl_->set_ready(*conn, false);
    }
  });
}

void FakeDiscord::send_invalid_session(bool resumable) {
  impl_->run_sync([&] {
    if (!resumable) {
      std::lock_guard lock(impl_->mu_);
      impl_->session_id_.clear();  // gateway-events.md: d=false, the session cannot be resumed
    }
    for (auto& conn : impl_->live_gateways()) {
      impl_->send_op(*conn, 9, resumable);
      impl_->set_ready(*conn, false);
      conn->identified = false;
    }
  });
}

void FakeDiscord::close_gateway(std::uint16_t code, const std::string& reason) {
  impl_->run_sync([&] {
    for (auto& conn : impl_->live_gateways()) {
      impl_->set_ready(*conn, false);
      conn->close(code, reason);
    }
  });
}

void FakeDiscord::drop_gateway() {
  impl_->run_sync([&] {
    for (auto& conn : impl_->live_gateways()) {
      impl_->set_ready(*conn, false);
      conn->drop();
    }
  });
}

void FakeDiscord::close_gateway_and_reset(std::uint16_t code, const std::string& reason) {
  impl_->run_sync([&] {
    for (auto& conn : impl_->live_gateways()) {
      impl_->set_ready(*conn, false);
      conn->close_and_reset(code, reason);
    }
  });
}

void FakeDiscord::stop_acking_gateway() {
  impl_->run_sync([&] {
    for (auto& conn : impl_->live_gateways()) conn->acks = false;
  });
}

void FakeDiscord::freeze_gateway() {
  impl_->run_sync([&] {
    for (auto& conn : impl_->live_gateways()) {
      impl_->set_ready(*conn, false);
      conn->freeze();
    }
  });
}

void FakeDiscord::send_raw(const std::string& bytes, bool binary) {
  impl_->run_sync([&] {
    for (auto& conn : impl_->live_gateways()) conn->send(bytes, binary);
  });
}

bool FakeDiscord::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace standin
