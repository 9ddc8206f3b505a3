/*
 * Answers three request paths from shared metrics counters and a view of the session. Session
 * changes are folded into that view under a mutex as they arrive, while requests read it on the
 * endpoint's io thread. The health verdicts become 200 or 503, and any other path gets a 404.
 */
#include "ops/ops_server.h"

#include "metrics.h"
#include "ops/exposition.h"

namespace ops {

namespace {

// A stamp of 0 or below becomes nullopt instead of a moment at the clock's epoch; 1500 becomes the
// point 1.5 s after it.
std::optional<Clock::time_point> stamp_time(std::int64_t steady_ms) {
  if (steady_ms <= 0) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(steady_ms)));
}

Reply verdict_reply(const Verdict& v) {
  return {v.ok ? 200u : 503u, "text/plain; charset=utf-8", v.text + "\n"};
}

}  // namespace

OpsServer::OpsServer() : started_(Clock::now()) {}

// The handler holds a raw pointer to this object, so the endpoint has to go while mu_ and session_
// still exist.
OpsServer::~OpsServer() { endpoint_.reset(); }

bot::Result<std::unique_ptr<OpsServer>> OpsServer::start(const ListenAddress& address,
                                                         EndpointLimits limits) {
  std::unique_ptr<OpsServer> server(new OpsServer());
  // A request may arrive before endpoint_ is assigned below, so answer() must not use that member.
  auto endpoint = HttpEndpoint::start(
      address, [s = server.get()](std::string_view target) { return s->answer(target); }, limits);
  if (!endpoint) return endpoint.error();
  server->endpoint_ = std::move(endpoint.value());
  return server;
}

void OpsServer::session_status(const discord::SessionStatus& status) {
  std::optional<std::chrono::system_clock::time_point> until;
  if (status.identify_wait) until = status.identify_wait->until;
  const auto now = Clock::now();
  const std::lock_guard lock(mu_);
  session_ = next_view(session_, status.state, status.close_code, status.close_reason, until, now);
}

std::uint16_t OpsServer::port() const { return endpoint_->port(); }

Reply OpsServer::answer(std::string_view target) {
  // "/healthz?x=1" is matched as "/healthz"; without a '?', find returns npos and the whole target
  // is kept.
  const std::string_view path = target.substr(0, target.find('?'));
  const auto& c = metrics::counters();
  const auto now = Clock::now();
  if (path == "/metrics")
    return {200, std::string(kExpositionContentType), render(c, read_process_stats(), now)};
  if (path == "/healthz") {
    return verdict_reply(liveness(stamp_time(c.io_loop_steady_ms.load(std::memory_order_relaxed)), started_, now));
  }
  if (path == "/readyz") {
    SessionView session;
    {
      // Copied so that the lock is not held during the verdict and session_status() waits only for
      // the copy.
      const std::lock_guard lock(mu_);
      session = session_;
    }
    const HeartbeatView heartbeat{
        stamp_time(c.heartbeat_last_ack_steady_ms.load(std::memory_order_relaxed)),
        std::chrono::milliseconds(c.heartbeat_interval_ms.load(std::memory_order_relaxed))};
    return verdict_reply(readiness(session, heartbeat, now));
  }
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

}  // namespace ops
