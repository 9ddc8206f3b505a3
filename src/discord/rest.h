// Discord's REST interface over a bounded pool of kept-alive connections (HTTPS, or HTTP to
// loopback), driven asynchronously by the client's one REST io thread: many requests in flight,
// no thread per request.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "discord/proxy.h"
#include "discord/ratelimit.h"
#include "discord/timeouts.h"
#include "discord/url.h"
#include "error.h"

namespace discord {

struct HttpRequest {
  std::string method;                        // "GET", "PUT", "POST", ...
  std::string path;                          // appended to the base address's path, e.g. "/gateway"
  std::optional<std::string> body;           // JSON; sets Content-Type: application/json
  std::optional<std::string> authorization;  // whole header value, e.g. "Bot <token>"
  // The request is not written after this point, and a 429 whose wait would end past it is final:
  // it would arrive too late to matter (an interaction's 3 s window bounds when Discord must
  // receive a callback, the command registration's bound). A request once written is read to its
  // end within Timeouts::rest_attempt, never cut here: its answer says what Discord did.
  std::optional<std::chrono::steady_clock::time_point> give_up_at;
  // For a request whose answer is worthless later (the gateway lookups, the command overwrite at
  // start-up): an attempt still in progress at this point ends there too.
  std::optional<std::chrono::steady_clock::time_point> answer_by = std::nullopt;
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;        // the status line's reason phrase, e.g. "Not Found"
  std::string body;
  std::string content_type;  // its Content-Type, kept for an answer of status 300 or more only
  RateLimitInfo rate_limit;  // what its headers (and a 429's body) say of the rate limits
};

struct RestOptions {
  Url base;                // e.g. https://discord.com/api/v10
  std::string user_agent;  // "DiscordBot (<address>, <version>)"
  Timeouts timeouts;
  ProxySettings proxy = {};  // none: every connection direct
};

// What the pool has done so far (for tests and benchmarks).
struct RestStats {
  std::uint64_t connections_opened = 0;  // TCP connections dialled
  std::uint64_t sessions_resumed = 0;    // TLS handshakes that resumed an earlier session
  std::uint64_t responses_read = 0;      // answers read, 429s included
  std::size_t connections_open = 0;      // open now, busy or idle
};

// The final outcome of one request: a response with any status but 429, or an error.
using RestCompletion = std::function<void(bot::Result<HttpResponse>)>;

// The final outcome (any status, a 429 given up included: Discord processed nothing), and whether
// any of the request may have reached the server: false only when it was never handed to a
// connection's write (given up queued or rate limited, or every connection it was given failed
// before it could be written), so nothing of it can have been acted on.
struct RestOutcome {
  bot::Result<HttpResponse> result;
  bool written = false;
};
using RestReport = std::function<void(RestOutcome)>;

// Owns the REST io thread. Thread-safe: async_request() and request() may be called from any
// thread (request() never from a completion), shutdown() from any.
class RestClient {
 public:
  RestClient(std::shared_ptr<boost::asio::ssl::context> tls, RestOptions options);
  // shutdown(), then joins the io thread.
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Starts the request and returns at once; `done` runs exactly once, on the REST io thread,
  // with the final outcome, and must return at once (hand the result on, do no I/O).
  // Handles connection reuse, 429 retries, rate-limit waits and the per-attempt deadline.
  // A request is sent again on a fresh connection when it is a GET or PUT and the reused
  // connection failed before any byte of the answer came, or when it was never written (its new
  // connection failed to come up) and its give_up_at is still ahead; a POST written is never sent
  // twice. Started on the REST io thread while free_slots() > 0, a request is committed: it goes
  // out on a connection at once (an idle one, a new one dialled for it, or a busy one expected to
  // answer before a new one could be up) and is written however long that takes, past its
  // give_up_at included. Otherwise it may wait for
  // a connection and be given up unwritten at its give_up_at.
  void async_request(HttpRequest request, RestCompletion done);
  // async_request, reporting also whether the request was written.
  void async_send(HttpRequest request, RestReport done);

  // async_request, waiting for the outcome on the calling thread. On the io thread itself (from a
  // completion) it would wait for ever, so there it fails at once.
  bot::Result<HttpResponse> request(const HttpRequest& request);

  // The io thread's event loop, run by that one thread only, so what runs on it needs no strand.
  // The client runs its gateway session, listeners and answers' completions on it too: none of
  // them ever waits, so the loop stays free for I/O. Whatever holds its timers or sockets must be
  // gone before this object is destroyed (post the teardown and wait for it).
  boost::asio::io_context& io_context();

  // Runs `task` on the REST io thread, after what is already queued there. Any thread.
  // Dropped once the io thread ended. A task that throws is logged at ERROR; the thread goes on.
  // Completions are guarded the same way.
  void post(std::function<void()> task);

  // Fails every queued and in-flight request and every later one with "REST client shut down"
  // (their completions run); for orderly shutdown from another thread. Returns at once.
  void shutdown();

  RestStats stats() const;

  // Requests that can start at once right now, each on an idle connection or a new one: the idle
  // connections and the room below the pool's bound that the dials in flight leave (a storm's
  // dials start a few at a time, more as connections come up), less the requests queued for a connection
  // and those started on this thread whose start is still on its way. Each request started here
  // while this is above zero is committed (see async_request). Only on the REST io thread.
  std::size_t free_slots() const;
  // `hook` runs on the REST io thread whenever free_slots() rose above zero after it was zero
  // (a connection came up or freed, a dial may start): answers held back for want of room can
  // start. Only on the REST io thread.
  void on_room(std::function<void()> hook);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Discord's error text for a failed response: "%d: %s" from a JSON error body with code and
// message, otherwise "Status: <code> <reason>, Body: <body>". Another JSON body is quoted whole up
// to 4 KiB; a body that is not JSON (an edge's HTML error page) only to its first 200 bytes, then
// "... (<size> bytes of <content type>)".
std::string response_error_text(const HttpResponse& response);

// Empty when response.status is 200, 201 or 204; the error text otherwise.
bot::Status expect_success(const HttpResponse& response);

}  // namespace discord
