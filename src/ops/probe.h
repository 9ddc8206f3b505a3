// `attendance-bot healthcheck`: a container's health check for images that carry no curl. It asks
// the running bot's own GET /healthz at METRICS_ADDRESS over plain HTTP, one blocking request
// under one deadline, and reports healthy only for a 200.
#pragma once

#include <chrono>

#include "config.h"
#include "error.h"

namespace ops {

// Well under the 5 s a container engine gives a health check by default: a bot whose endpoint
// takes longer than this to answer a loopback request is not well.
inline constexpr std::chrono::milliseconds kProbeTimeout{2000};

// Where a probe connects to reach a bot listening at `listen`: the loopback address of the same
// family for a wildcard (0.0.0.0, ::), else the address itself.
ListenAddress probe_target(const ListenAddress& listen);

// GET /healthz at `target` (a numeric address), its status line read within `timeout`. Empty when
// the status is 200; else the reason, one short line that never quotes the answer's body.
bot::Status probe_health(const ListenAddress& target, std::chrono::milliseconds timeout = kProbeTimeout);

// The subcommand: METRICS_ADDRESS from the environment, probe_health at its probe_target.
// Returns the exit status, 0 for healthy, 1 for anything else, with one line on stderr saying why.
int run_healthcheck();

}  // namespace ops
