// Discord's REST interface over one persistent keep-alive connection (HTTPS, or HTTP to
// loopback). All I/O runs on one thread at a time: an io thread that runs the io_context, or
// (request_here) the thread that asks. Requests are served in order; a request waiting out a
// rate limit does not hold the connection for the others.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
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
  std::string method;  // "GET", "PUT", "POST", ...
  std::string path;    // appended to the base address's path, e.g. "/gateway"
  std::optional<std::string> body;           // JSON; sets Content-Type: application/json
  std::optional<std::string> authorization;  // whole header value, e.g. "Bot <token>"
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // the status line's reason phrase, e.g. "Not Found"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct RestOptions {
  Url base;                // e.g. https://discord.com/api/v10
  std::string user_agent;  // "DiscordBot (<address>, <version>)"
  Timeouts timeouts;
};

class RestClient {
 public:
  using Done = std::function<void(bot::Result<HttpResponse>)>;

  RestClient(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls, RestOptions options);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Completes on the io thread with the final response (any status but 429) or a transport
  // error. Handles connection reuse and reopening, 429 retries and the per-attempt deadline.
  void async_request(HttpRequest request, Done done);

  // Blocking form for other threads; must never be called on the io thread.
  bot::Result<HttpResponse> request(HttpRequest request);

  // Blocking form that runs the io_context on the calling thread until the answer is in, for a
  // client whose io_context no thread runs otherwise. Callers on several threads take turns.
  // It spares each request two hand-overs between threads.
  bot::Result<HttpResponse> request_here(HttpRequest request);

  // Closes the connection and fails what is pending (a request_here caller's too); for orderly
  // shutdown. With request_here in use it waits for the caller in turn, then runs what is left.
  void shutdown();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

// Discord's error text for a failed response: "%d: %s" from a JSON error body with code and
// message, otherwise "Status: <code> <reason>, Body: <body>".
std::string response_error_text(const HttpResponse& response);

// Empty when response.status is 200, 201 or 204; the error text otherwise.
bot::Status expect_success(const HttpResponse& response);

}  // namespace discord
