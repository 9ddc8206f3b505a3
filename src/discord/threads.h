// What every thread the client starts does first.
#pragma once

#include <pthread.h>

#include <csignal>

namespace discord {

// Blocks SIGINT and SIGTERM on the calling thread, so those signals always reach the process's
// main thread, which waits for them.
inline void leave_termination_signals_to_main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace discord
