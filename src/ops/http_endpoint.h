// A small HTTP/1.1 server for the operators' endpoints, on one io thread of its own, built so
// that nothing a client does can take the bot down or keep a health probe out: a bounded number
// of connections, a bounded request head, a deadline for reading a request and one for writing
// its answer (a slow client is dropped), a bounded life for a kept-alive connection, no thread
// per connection. A newcomer at the bound takes the place of the connection idle the longest
// (or, with none idle, of the one waiting longest for its request), so a probe that asks at
// once is served whatever the others do; only when every connection is mid-answer is it closed
// at once. Only GET and HEAD are served (anything else: 405); the handler answers GETs, HEAD gets
// the same head without body.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config.h"
#include "error.h"

namespace ops {

struct Reply {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Runs on the endpoint's io thread for each GET (and HEAD), with the request target as sent;
// must return soon: the next request waits for it.
using Handler = std::function<Reply(std::string_view target)>;

struct EndpointLimits {
  // A Prometheus server or two, a health checker and an operator's curl need a few; 16 is part
  // of the descriptors the REST pool leaves for the rest of the process (discord/descriptors.h).
  std::size_t max_connections = 16;
  // A scraper's request head is a few hundred bytes; 8 KiB is the common servers' smallest limit.
  std::size_t max_head_bytes = std::size_t{8} * 1024;
  // From a connection's start (or its previous answer) to a whole request head: a scraper sends
  // one at once, a client at a byte a second is dropped.
  std::chrono::milliseconds read_deadline{5000};
  // For an answer of a few KiB to be taken by the client.
  std::chrono::milliseconds write_deadline{5000};
  // A kept-alive connection's last answer says "Connection: close" once it has served this many
  // requests (nginx's keepalive_requests was 100 for years) ...
  std::size_t max_requests_per_connection = 100;
  // ... or is this old: a scraper every 15 s reuses its connection a few times, and no client
  // holds a place for good.
  std::chrono::milliseconds max_connection_age{60000};
};

class HttpEndpoint {
 public:
  // Binds and listens (the error names the address and the reason), then serves on a thread of
  // its own until destroyed.
  static bot::Result<std::unique_ptr<HttpEndpoint>> start(const ListenAddress& address, Handler handler,
                                                          EndpointLimits limits = {});
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  std::uint16_t port() const;

 private:
  class Impl;
  explicit HttpEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ops
