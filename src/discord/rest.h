// Discord's REST interface over a bounded pool of kept-alive connections (HTTPS, or HTTP to
// loopback), driven asynchronously by the client's one REST io thread: many requests in flight,
// no thread per request.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "discord/timeouts.h"
#include "discord/url.h"
#include "error.h"

namespace discord {

struct HttpRequest {
  std::string method;                        // "GET", "PUT", "POST", ...
  std::string path;                          // appended to the base address's path, e.g. "/gateway"
  std::optional<std::string> body;           // JSON; sets Content-Type: application/json
  std::optional<std::string> authorization;  // whole header value, e.g. "Bot <token>"
  // No attempt starts after this point, an attempt in progress ends at it, and a 429 whose wait
  // would end past it is final: the answer would come too late to matter (an interaction's 3 s
  // window, the command registration's bound).
  std::optional<std::chrono::steady_clock::time_point> give_up_at;
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;                          // the status line's reason phrase, e.g. "Not Found"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct RestOptions {
  Url base;                // e.g. https://discord.com/api/v10
  std::string user_agent;  // "DiscordBot (<address>, <version>)"
  Timeouts timeouts;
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
  // A request is sent again on a fresh connection only when it is a GET or PUT and the reused
  // connection failed before any byte of the answer came; a POST is never sent twice.
  void async_request(HttpRequest request, RestCompletion done);

  // async_request, waiting for the outcome on the calling thread. On the io thread itself (from a
  // completion) it would wait for ever, so there it fails at once.
  bot::Result<HttpResponse> request(const HttpRequest& request);

  // Runs `task` on the REST io thread, after what is already queued there. Any thread. The
  // client runs its listeners there too: they never wait, so the thread stays free for I/O.
  // Dropped once the io thread ended.
  void post(std::function<void()> task);

  // Fails every queued and in-flight request and every later one with "REST client shut down"
  // (their completions run); for orderly shutdown from another thread. Returns at once.
  void shutdown();

  RestStats stats() const;

  // Requests that can start at once right now, each on an idle connection or a new one: the
  // pool's bound less the connections busy and the requests queued. Only on the REST io thread.
  std::size_t free_slots() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Discord's error text for a failed response: "%d: %s" from a JSON error body with code and
// message, otherwise "Status: <code> <reason>, Body: <body>".
std::string response_error_text(const HttpResponse& response);

// Empty when response.status is 200, 201 or 204; the error text otherwise.
bot::Status expect_success(const HttpResponse& response);

}  // namespace discord
