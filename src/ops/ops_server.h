// The operators' endpoint as the bot serves it: GET /metrics (Prometheus text), /healthz
// (liveness) and /readyz (readiness) over HttpEndpoint, with the session's state as the gateway
// reports it.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "config.h"
#include "discord/gateway.h"
#include "error.h"
#include "ops/health.h"
#include "ops/http_endpoint.h"

namespace ops {

class OpsServer {
 public:
  // Listens at once; the error names the address and why it cannot be used.
  static bot::Result<std::unique_ptr<OpsServer>> start(const ListenAddress& address,
                                                       EndpointLimits limits = {});
  ~OpsServer();
  OpsServer(const OpsServer&) = delete;
  OpsServer& operator=(const OpsServer&) = delete;

  // Every change of the session, from the client's io thread; returns at once.
  void session_status(const discord::SessionStatus& status);

  std::uint16_t port() const;

 private:
  OpsServer();
  Reply answer(std::string_view target);

  const Clock::time_point started_;  // constant after construction
  std::mutex mu_;
  SessionView session_;                     // guarded by mu_
  std::unique_ptr<HttpEndpoint> endpoint_;  // set by start; destroyed first
};

}  // namespace ops
