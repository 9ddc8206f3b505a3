// Discord's REST interface over one kept-alive connection (HTTPS, or HTTP to loopback), used
// synchronously on the thread that asks. Callers on several threads take turns; a caller
// waiting out a rate limit does not hold the connection for the others.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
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
  // No attempt starts after this point, and a 429 whose wait would end past it is final: the
  // answer would come too late to matter (an interaction's 3 s window).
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

// Thread-safe: request() may be called from any number of threads, and shutdown() from any.
// Destroy it only once no request() is running (shutdown() first ends those that are).
class RestClient {
 public:
  RestClient(std::shared_ptr<boost::asio::ssl::context> tls, RestOptions options);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Sends the request and blocks until the final response (any status but 429) or an error.
  // Handles connection reuse, 429 retries, rate-limit waits and the per-attempt deadline.
  // A request is sent again on a fresh connection only when it is a GET or PUT and the reused
  // connection failed before any byte of the answer came; a POST is never sent twice.
  bot::Result<HttpResponse> request(const HttpRequest& request);

  // Fails the request in progress and every later one with "REST client shut down"; for
  // orderly shutdown from another thread. Returns at once.
  void shutdown();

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
