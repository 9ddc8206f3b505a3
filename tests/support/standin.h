// The project's local Discord stand-in: Discord's REST routes and gateway as the bot uses them,
// on 127.0.0.1 with an ephemeral port, plain or TLS. Tests, benchmarks and the demo drive it.
// All network work runs on one internal thread, but for TLS handshakes where it has threads for
// them (Options::handshake_threads); every public method is thread-safe.
#pragma once

#include <boost/iterator/indirect_iterator.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace standin {

using namespace std::chrono_literals;

// The ids the payload builders use; token_for(kApplicationId) is the token that matches them.
inline constexpr std::uint64_t kApplicationId = 775799577604522054;
inline constexpr const char* kGuildId = "290926798626357999";
inline constexpr const char* kChannelId = "645027906669510667";

// A throwaway CA and a server certificate for 127.0.0.1 and localhost, made at run time.
struct TestPki {
  std::string dir;        // where the files were written
  std::string ca_file;    // PEM; point SSL_CERT_FILE at it to trust the stand-in
  std::string cert_file;  // server certificate chain, PEM
  std::string key_file;   // server key, PEM
  // Writes ca.pem, server.pem and server.key into `dir` (created if missing). Throws on failure.
  static TestPki generate(const std::string& dir);
  // Same, but the server certificate is signed by an unrelated CA that is not written out:
  // a client trusting ca_file must refuse it.
  static TestPki generate_untrusted(const std::string& dir);
};

struct Options {
  bool tls = false;
  std::string cert_file;                                   // required with tls
  std::string key_file;                                    // required with tls
  std::chrono::milliseconds heartbeat_interval = 41250ms;  // sent in Hello
  // Expected bot token; Identify or Resume with another one is closed with 4004. Empty: any.
  std::string token;
  // REST calls with "Authorization: Bot <x>" where x != token are answered 401 (when token set).
  // Threads of their own for the server side of TLS handshakes (with tls). nullopt: one per four
  // cores the process may use, at most three; 0: the handshakes run on the io thread in turn
  // with the rest, which on two cores leaves the bot more of them.
  std::optional<int> handshake_threads;
};

struct RecordedRequest {
  std::string method;
  std::string target;                          // as sent, e.g. "/api/v10/gateway"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // which accepted TCP connection carried it (1, 2, ...)
};

struct CannedResponse {
  unsigned status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  std::chrono::milliseconds delay = 0ms;  // wait before answering (to test deadlines)
  bool close_after = false;               // close the connection after answering
  bool no_answer = false;                 // read the request, then close without answering
};

struct Callback {
  std::string interaction_id;
  std::string interaction_token;
  nlohmann::json body;                            // {"type": .., "data": ..}
  std::chrono::steady_clock::time_point answered;  // when its 204 was decided (after any hold)
};

// What callbacks() returns: the records up to a moment, read like a const std::vector. The
// records are shared with the stand-in (they never change once recorded), so taking one costs a
// pointer per record rather than a copy of every body: tests poll it every few milliseconds
// through storms of a thousand answers, on the cores the bot needs.
template <class T>
class Records {
  using Items = std::vector<std::shared_ptr<const T>>;

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const T&;
  using const_reference = const T&;

  using const_iterator = boost::indirect_iterator<typename Items::const_iterator>;
  using iterator = const_iterator;

  Records() = default;
  explicit Records(Items items) : items_(std::move(items)) {}

  size_type size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](size_type i) const { return *items_[i]; }
  const T& front() const { return *items_.front(); }
  const T& back() const { return *items_.back(); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  // A copy of every record, for a caller that keeps them.
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

 private:
  Items items_;
};

// A callback answered with an error: 404 10062 (past the interaction's window), 400 40060
// (already acknowledged), 400 50035 (content too long), 400 50109 (not JSON).
struct RefusedCallback {
  std::string interaction_id;
  int code;  // Discord's JSON error code
  std::chrono::steady_clock::time_point at;
};

// An edit of an interaction's original message (PATCH /webhooks/{app}/{token}/messages/@original)
// answered 200.
struct MessageEdit {
  std::string interaction_id;
  std::string message_id;
  std::string content;
  std::chrono::steady_clock::time_point at;  // when its 200 was decided (after any hold)
};

// Which of the two gateway listening ports: the one GET /gateway names, or the one READY's
// resume_gateway_url names. Both serve the same sessions (and REST).
enum class GatewayPort { main, resume };

// How set_end_sessions_after_ready / _resumed end a session: close 4009 "Session timed out.",
// close 4007 "Invalid seq.", or op 9 d=false. The session cannot be resumed afterwards.
enum class SessionEnd { close_4009, close_4007, invalid_session };

class FakeDiscord {
 public:
  explicit FakeDiscord(Options options = {});
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  std::uint16_t port() const;
  std::string api_url() const;      // "http(s)://127.0.0.1:<port>/api/v10"
  std::string gateway_url() const;  // "ws(s)://127.0.0.1:<port>", what GET /gateway returns
  std::uint16_t resume_port() const;
  std::string resume_gateway_url() const;  // "ws(s)://127.0.0.1:<resume_port()>", what READY names

  // ---- REST ----
  // Default answers: GET /api/v10/gateway -> {"url": gateway_url()} (or the override);
  // PUT /api/v10/applications/{app}/guilds/{guild}/commands -> 200 with the commands given ids
  //   (guild 0 -> 404 {"message": "Unknown Guild", "code": 10004});
  // POST /api/v10/interactions/{id}/{token}/callback -> 204, recorded as a Callback;
  // anything else -> 404 {"message": "404: Not Found", "code": 0}.
  // Beside these, as Discord answers them: GET /gateway/bot; 401 "401: Unauthorized" for a
  // commands PUT without a bot token (or with a wrong one); 400 (50109) for a body that is not
  // JSON, 400 (50035) for one that is not a command list; 405 for a wrong method on a known route.
  // A queued response is used, once, by the next request whose "METHOD target" starts with
  // "method path_prefix" (path_prefix includes /api/v10); queued ones are used in order.
  void queue_response(const std::string& method, const std::string& path_prefix, CannedResponse response);
  void set_gateway_url_override(const std::string& url);  // what GET /gateway returns
  // While held, GET /gateway is read but not answered until released.
  void hold_gateway_lookup(bool hold);
  // Every REST request is held this long after it was fully read before it is answered (a
  // timer per request; requests on separate connections are held side by side). A queued
  // CannedResponse's own delay comes on top. Default 0.
  void set_rest_delay(std::chrono::milliseconds delay);
  // The next request whose "METHOD target" starts with "method path_prefix" is held `delay`
  // more, then answered as any other (a callback applied late: its answer decided after the
  // hold). Used once.
  void hold_request(const std::string& method, const std::string& path_prefix, std::chrono::milliseconds delay);
  // receiving-and-responding.md: the first answer must come within 3 s of the event. A callback
  // for an interaction sent by dispatch()/dispatch_batch() that is fully read later than this
  // after the dispatch is answered 404 {"message": "Unknown interaction", "code": 10062}; the
  // check uses the arrival, before any hold. Ids never dispatched have no window. Default 3 s.
  void set_interaction_window(std::chrono::milliseconds window);
  // How long an interaction's token edits its answer (Discord: 15 minutes), for tests that need
  // to reach its end.
  void set_interaction_token_life(std::chrono::milliseconds life);
  // Further callback rules, as Discord answers them: a second callback for an id once one was
  // answered 204 -> 400 40060 "Interaction has already been acknowledged."; data.content of more
  // than 2000 code points -> 400 50035 (errors.data.content BASE_TYPE_MAX_LENGTH). Refused ones
  // are not in callbacks(), they are here:
  std::vector<RefusedCallback> refused_callbacks() const;
  // PATCH /api/v10/webhooks/{app}/{token}/messages/@original (Edit Original Interaction
  // Response), as Discord answers it: for the token of a dispatched interaction whose callback
  // was answered 204, the message that answer made (type 4) or updated (type 6 or 7: the clicked
  // message) takes the body's content (message_content() shows it), answered 200 with the
  // message object; an unknown token (or another application's id) -> 404 {"message": "Unknown
  // Webhook", "code": 10015}; more than 2000 code points -> 400 50035; 15 minutes after the
  // dispatch -> 401 50027 "Invalid Webhook Token"; not JSON -> 400 50109. Held like every REST
  // answer (set_rest_delay, queue_response). The edits answered 200, in order:
  std::vector<MessageEdit> message_edits() const;
  // The stand-in's own record of message texts, updated as answers are answered (after any
  // hold): a type 4 answer creates a message (id: answer_message_id, the one its MESSAGE_CREATE
  // carries), a type 7 answer replaces the content of the clicked message (the dispatched
  // interaction's message.id; a message never seen is created). nullopt: no such message.
  std::optional<std::string> message_content(const std::string& message_id) const;
  std::optional<std::string> answer_message_id(const std::string& interaction_id) const;

  std::vector<RecordedRequest> requests() const;
  int rest_connections() const;   // TCP connections accepted that carried at least one HTTP request
  void close_rest_connections();  // server side close of keep-alive connections, once idle
  int rest_answers_written() const;  // REST answers whose every byte was handed to the socket
  // The next n connections accepted are closed at once, before a byte is read: a dial that
  // fails after connect (in the TLS handshake, on https).
  void close_next_connections(int n);
  // The next connection accepted is served only after `delay`: a dial whose handshake segment was
  // lost and waits for its retransmission.
  void stall_next_connection(std::chrono::milliseconds delay);
  Records<Callback> callbacks() const;
  // The last command list PUT for `guild_id`, as answered (with ids); null when none was.
  nlohmann::json registered_commands(const std::string& guild_id) const;

  // ---- gateway ----
  // When disabled, new TCP connections on the gateway path are closed before the upgrade.
  void set_gateway_enabled(bool enabled);
  // Hello withheld: upgrade is accepted but Hello never comes.
  void set_hello_withheld(bool withheld);
  void set_ack_heartbeats(bool ack);  // default true
  // The current connection stops acknowledging Heartbeats, and only it: a zombie connection as
  // the client sees it, while dispatches still flow to it. The next connection acknowledges again.
  void stop_acking_gateway();
  // Send dispatches as zlib-compressed binary frames (one complete zlib stream each).
  void set_compress(bool compress);
  // When false, a Resume is answered with Invalid Session (d=false).
  void set_resume_accepted(bool accepted);

  int gateway_connections() const;  // WebSocket upgrades accepted, on both ports
  int gateway_connections_on(GatewayPort port) const;
  // READY names `url` as resume_gateway_url instead of resume_gateway_url() (the stand-in never
  // dials it). Empty: back to resume_gateway_url().
  void set_resume_url_override(const std::string& url);
  // While set, TCP connections to that port are refused (its listener is closed); cleared, it
  // listens again on the same port. Connections already accepted are not touched.
  void set_refuse_connections(GatewayPort which, bool refuse);

  // ---- gateway rules Discord enforces ----
  // gateway.md: max_concurrency identifies per 5 s. Reported in GET /gateway/bot; enforced only
  // with set_identify_rate_limit(true) (off by default: tests identify in quick succession): an
  // Identify when max_concurrency were accepted within the window gets op 9 d=false and starts
  // no session.
  void set_max_concurrency(int n);  // default 1
  void set_identify_rate_limit(bool on);
  void set_identify_rate_window(std::chrono::milliseconds window);  // default 5 s
  // gateway.md: 1000 Identify calls per 24 h. Every Identify that starts a session (READY)
  // counts; once the count reached `total`, every Identify and every Resume is closed with 4004
  // "Authentication failed.", as after Discord resets the token. Always on; default 1000.
  // GET /gateway/bot's session_start_limit follows the count; its reset_after is the time until
  // the oldest counted Identify leaves the 24 h window (a full 24 h when none is counted).
  void set_identify_daily_limit(int total);
  int identifies_counted() const;  // Identifies counted in the last 24 h
  // GET /gateway/bot's session_start_limit as given: `remaining` starts left (counted down by
  // every Identify that starts a session) until `reset_after` from now, when the count is full
  // again (`total`, see above) for another 24 h. It holds for every bot process that talks to
  // this stand-in. An Identify when none are left resets the token: that Identify and every
  // later Identify or Resume is closed with 4004 "Authentication failed.", and GET /gateway/bot
  // is answered 401, for good.
  void set_session_start_limit(int remaining, std::chrono::milliseconds reset_after);
  bool token_reset() const;  // an Identify went past the limit
  // A connection that got Hello and then sends no Heartbeat for longer than the timeout is closed
  // with 4009 "Session timed out." and its session can no longer be resumed (Resume -> op 9
  // d=false). Discord publishes no figure: the default timeout is heartbeat_interval x 1.5.
  // Frozen connections are exempt (they receive nothing).
  void set_heartbeat_timeout_factor(double factor);  // <= 0: no heartbeat timeout
  // An absolute timeout instead of the factor; 0 ms: back to the factor.
  void set_heartbeat_timeout(std::chrono::milliseconds timeout);
  // A session whose connection ended and that was not resumed within this is gone (Resume ->
  // op 9 d=false). Default 3 minutes.
  void set_session_resume_timeout(std::chrono::milliseconds timeout);
  // gateway.md: 120 gateway events per connection per 60 s. When on, the payload beyond `count`
  // within `window` on one connection closes it with 4008 "Rate limited.". Off by default:
  // tests heartbeat every 100 ms.
  void set_send_rate_limit(bool on);
  void set_send_rate(int count, std::chrono::milliseconds window);  // default 120 per 60 s
  // Test hook: every session that starts from now on (READY, or RESUMED for the second) is ended
  // `after` it started, as `how` says, if it is still the current session. nullopt: off.
  void set_end_sessions_after_ready(std::optional<std::chrono::milliseconds> after,
                                    SessionEnd how = SessionEnd::close_4009);
  void set_end_sessions_after_resumed(std::optional<std::chrono::milliseconds> after,
                                      SessionEnd how = SessionEnd::close_4009);
  int identify_count() const;
  int resume_count() const;
  int heartbeat_count() const;
  std::vector<nlohmann::json> identifies() const;         // every Identify payload received, whole
  std::vector<nlohmann::json> resumes() const;            // every Resume payload received, whole
  std::vector<nlohmann::json> received() const;           // every payload the client sent, in order
  std::vector<std::uint16_t> client_close_codes() const;  // close codes the client sent
  bool session_ready() const;                             // a live connection has identified or resumed
  std::vector<RecordedRequest> gateway_requests() const;  // every upgrade request, whole
  std::vector<nlohmann::json> heartbeats() const;         // the `d` of every Heartbeat, in order
  // When each Heartbeat arrived (steady clock), in order, across connections.
  std::vector<std::chrono::steady_clock::time_point> heartbeat_times() const;
  std::string session_id() const;  // of the current session; empty before the first Identify
  std::int64_t last_seq() const;   // sequence number of the newest dispatch; 0 when none

  // Called on the io thread with one line for each REST request and gateway payload received.
  // Set it before any traffic; it must not call back into this object.
  void set_log(std::function<void(const std::string&)> sink);

  // What Discord sends a bot with intents 513 beside interactions, on by default: a GUILD_CREATE
  // for the guild after READY (channels, roles, members, emojis; about `guild_create_bytes` of
  // JSON), a MESSAGE_CREATE for the message a type 4 answer posts, a MESSAGE_UPDATE after
  // every successful type 7 edit. Off: only READY, RESUMED and what dispatch() sends.
  void set_guild_traffic(bool on);
  void set_guild_create_bytes(std::size_t bytes);  // default a few KiB; tests ask for several MiB
  // A MESSAGE_CREATE for another member's message in the guild's channel, with empty content
  // (as without the Message Content intent). Returns the sequence number.
  std::int64_t dispatch_member_message();

  // Appends a dispatch to the session's history with the next sequence number and sends it now
  // when a connection is ready; a Resume replays every dispatch after the client's seq.
  // Returns the sequence number.
  std::int64_t dispatch(const std::string& event, nlohmann::json d);

  void send_heartbeat_request();                                      // op 1
  void send_reconnect();                                              // op 7
  void send_invalid_session(bool resumable);                          // op 9
  void close_gateway(std::uint16_t code, const std::string& reason);  // close frame
  void drop_gateway();                                                // TCP close, no close frame
  // A close frame, then at once a TCP reset (SO_LINGER 0), without waiting for the client's
  // answer: Discord's edge may end a connection this way.
  void close_gateway_and_reset(std::uint16_t code, const std::string& reason);
  // The current connection goes silent while TCP stays up, like a dead peer behind a live NAT:
  // what was sent before still goes out, nothing more is sent on it and nothing it receives is
  // answered (no ACK, no close answer).
  // The next connection behaves normally again.
  void freeze_gateway();
  void send_raw(const std::string& bytes, bool binary);  // a frame as given

  // ---- observers and batches for benchmarks and soaks ----
  // Set them before any traffic. Both run on the io thread and must not call back into this
  // object; they should be quick, since the peer serves nothing while they run.
  using DispatchObserver =
      std::function<void(std::int64_t seq, const std::string& frame, std::chrono::steady_clock::time_point)>;
  using CallbackObserver = std::function<void(const Callback&, std::chrono::steady_clock::time_point)>;
  // Called just before a dispatch frame (its text, before any compression) is handed to a
  // connection's writer, replays after a Resume included.
  void set_dispatch_observer(DispatchObserver observer);
  // Called once a callback has been recorded, before its 204 is written.
  void set_callback_observer(CallbackObserver observer);
  // dispatch() for many payloads of one event at once: all are appended, then sent back to back.
  std::vector<std::int64_t> dispatch_batch(const std::string& event, std::vector<nlohmann::json> ds);
  // Drops the dispatches up to `seq` from the session's history, to bound a long run's memory.
  // A later Resume from an older seq replays only what is left.
  void forget_dispatches_through(std::int64_t seq);

  // Polls `pred` until it holds or `timeout` passes.
  static bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- realistic INTERACTION_CREATE payloads, shaped like Discord's documentation examples ----

struct Member {
  std::string id = "53908232506183680";
  std::string username = "mason";
  std::string global_name = "Mason";  // display name: never the one the bot must use
};

// A slash command (type 2). `date` empty optional: the option is left out. In a guild the user
// stands under member.user with member.permissions set to `permissions`; in a DM under user.
nlohmann::json command_interaction(const std::string& id, const std::string& token, const std::string& name,
                                   std::optional<std::string> date, const Member& user,
                                   bool in_guild = true, std::uint64_t permissions = 0);

// A button click (type 3, component_type 2) on a message with the given id and content, with
// the full message object (author, components, ...) as Discord sends it.
nlohmann::json component_interaction(const std::string& id, const std::string& token,
                                     const std::string& custom_id, const std::string& message_id,
                                     const std::string& content, const Member& user, bool in_guild = true,
                                     int component_type = 2);

// ---- the rest of what Discord sends a bot with intents 513 in kGuildId ----

// The bot's own user object as messages and members carry it (id kApplicationId).
nlohmann::json bot_user();

// GUILD_CREATE's `d` for kGuildId as gateway-events.md lists it (guild object plus joined_at,
// large, member_count, members, channels, threads, presences, ...), with members added until
// the JSON is about `bytes` long (never less than the fixed part, a few KiB).
nlohmann::json guild_create(std::size_t bytes);

// The message a type 4 answer to `interaction` posts, as MESSAGE_CREATE carries it: type 20
// under a command, 19 (a reply to the clicked message) under a component; author the bot,
// interaction_metadata naming the interaction and its user. `data` is the answer's data.
nlohmann::json answer_message(const nlohmann::json& interaction, const std::string& message_id,
                              const nlohmann::json& data);
// The clicked message after a type 7 answer with `data`, as MESSAGE_UPDATE carries it: content and
// components replaced where `data` has them, edited_timestamp set.
nlohmann::json updated_message(const nlohmann::json& interaction, const nlohmann::json& data);
// Another member's message in kChannelId as MESSAGE_CREATE carries it without the Message
// Content intent: content, embeds, attachments and components empty.
nlohmann::json member_message(const std::string& message_id, const Member& author);

// A snowflake for now (reference.md: milliseconds since the Discord epoch above 22 bits), with
// `increment` in the low bits so that ids made in one millisecond differ.
std::string snowflake_now(std::uint64_t increment);

// The bot token for application id `app_id`: base64(app_id) "." filler "." filler.
std::string token_for(std::uint64_t app_id);

}  // namespace standin
