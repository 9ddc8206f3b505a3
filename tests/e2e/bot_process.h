// The bot binary as a child process: spawned with exactly the environment given, its standard
// error read through a pipe on a thread of its own, its real exit status reaped. Every wait takes
// a deadline. Shared by the end-to-end tests and the demo driver; no GoogleTest in here.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// Step of the loops that poll the child's status; short against every deadline used.
inline constexpr std::chrono::milliseconds kPollStep = 5ms;

// Waits for the child `pid` to end; its wait status.
inline int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The child `pid`, if there is one (> 0), killed and reaped; `pid` is then -1.
inline void kill_and_reap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  reap(pid);
  pid = -1;
}

// One record of the bot's logger: "yyyy/mm/dd hh:mm:ss LEVEL text", text being the message and
// its attributes as written.
struct LogLine {
  std::string level;
  std::string text;
};

// The line split into level and text when it has the logger's exact shape, else nothing.
inline std::optional<LogLine> parse_log_line(const std::string& line) {
  static const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (DEBUG|INFO|WARN|ERROR) (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) return std::nullopt;
  return LogLine{m[1].str(), m[2].str()};
}

// The sanitizers read their options from the environment; a test tree that sets them wants the
// child to run under the same ones.
inline void pass_sanitizer_options(Env& env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  }
}

// Spawn attributes under which the child starts with no signal blocked and SIGHUP, SIGINT,
// SIGTERM and SIGPIPE at their default action, whatever this process (or the shell that started
// it) did with them. Destroy with posix_spawnattr_destroy.
inline void spawn_with_default_signals(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// The words of a child's argv or envp and the null-terminated array of pointers into them that
// posix_spawn takes; neither copied nor moved, so the pointers stay valid.
class SpawnWords {
 public:
  explicit SpawnWords(std::vector<std::string> words) : words_(std::move(words)) {
    pointers_.reserve(words_.size() + 1);
    for (auto& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  // NAME=value for each variable of `env`.
  static SpawnWords environment(const Env& env) {
    std::vector<std::string> entries;
    entries.reserve(env.size());
    for (const auto& [name, value] : env) entries.emplace_back(name + "=").append(value);
    return SpawnWords(std::move(entries));
  }
  SpawnWords(const SpawnWords&) = delete;
  SpawnWords& operator=(const SpawnWords&) = delete;

  char* const* get() const { return pointers_.data(); }
  const std::string& front() const { return words_.front(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

class BotProcess {
 public:
  using LineSink = std::function<void(const std::string&)>;

  // Starts `binary` with `env` as its whole environment; stdin and stdout are /dev/null, stderr
  // is captured, and each complete line also goes to `sink` when given (on whichever thread reads
  // it, never two at once).
  // Signals as spawn_with_default_signals leaves them. Returns nothing and sets `error` when the
  // spawn fails.
  static std::unique_ptr<BotProcess> spawn(const std::string& binary, const Env& env, std::string& error,
                                           LineSink sink = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = "pipe2: " + std::generic_category().message(errno);
      return nullptr;
    }
    // Only this side is non-blocking: the child writes its lines with ordinary blocking writes.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    posix_spawnattr_t attr;
    spawn_with_default_signals(attr);

    const auto envp = SpawnWords::environment(env);
    const SpawnWords argv({binary});

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.get(), envp.get());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      error = "posix_spawn " + binary + ": " + std::generic_category().message(rc);
      return nullptr;
    }
    return std::unique_ptr<BotProcess>(new BotProcess(pid, fds[0], std::move(sink)));
  }

  // Kills the child if it still runs, reaps it and stops the reader.
  ~BotProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      reap(pid_);
    }
    reader_.join();
    ::close(fd_);
  }

  BotProcess(const BotProcess&) = delete;
  BotProcess& operator=(const BotProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything the child wrote to stderr before this call: what is still in the pipe is read
  // first, so a line the child wrote before some event this process saw is always included.
  // Safe from any thread: what this call drains wakes whoever waits in wait_for_lines, which
  // would otherwise sleep to its deadline, the pipe being empty now.
  std::string output() const {
    std::string copy;
    bool moved = false;
    {
      std::lock_guard lock(mu_);
      const std::size_t before = output_.size();
      const bool was_eof = eof_;
      drain_locked();
      moved = output_.size() != before || eof_ != was_eof;
      copy = output_;
    }
    if (moved) cv_.notify_all();
    return copy;
  }

  // The complete lines written so far, without their line feeds.
  std::vector<std::string> lines() const { return split_lines(output()); }

  // Waits until `pred` holds for the complete lines, or the deadline passes, or the child's
  // stderr is closed with `pred` still false.
  bool wait_for_lines(const std::function<bool(const std::vector<std::string>&)>& pred,
                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      drain_locked();
      return eof_ || pred(split_lines(output_));
    }) && pred(split_lines(output_));
  }

  // Waits for a log record with this level and text (message and attributes as written).
  bool wait_for_log(const std::string& level, const std::string& text,
                    std::chrono::milliseconds timeout) const {
    return wait_for_lines(
        [&](const std::vector<std::string>& all) { return index_of_log(all, level, text) >= 0; }, timeout);
  }

  // Index of the first such record in `all`, or -1.
  static long index_of_log(const std::vector<std::string>& all, const std::string& level,
                           const std::string& text, std::size_t from = 0) {
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto log = parse_log_line(all[i]);
      if (log && log->level == level && log->text == text) return static_cast<long>(i);
    }
    return -1;
  }

  // True once the child has installed handlers for every signal in `signals`, as the kernel
  // reports them (SigCgt in /proc/<pid>/status).
  bool catches(const std::vector<int>& signals) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      const std::uint64_t mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      for (int sig : signals) {
        if ((mask & (std::uint64_t{1} << (sig - 1))) == 0) return false;
      }
      return true;
    }
    return false;
  }

  bool wait_until_catches(const std::vector<int>& signals, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (catches(signals)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kPollStep);
    }
  }

  void send_signal(int sig) const { ::kill(pid_, sig); }

  // The child's wait status once it has ended and its stderr is drained; nothing when it is
  // still running at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        break;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(kPollStep);
    }
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] {
          drain_locked();
          return eof_;
        }))
      return std::nullopt;
    return status_;
  }

  // Human-readable wait status, for failure messages.
  static std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
  }

 private:
  BotProcess(pid_t pid, int fd, LineSink sink) : pid_(pid), fd_(fd), sink_(std::move(sink)) {
    reader_ = std::thread([this] { read_all(); });
  }

  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  // Reads whatever the pipe holds now, without blocking; notes the end of the child's stderr.
  // Every read happens under mu_, so after a drain the buffer holds every byte written before.
  void drain_locked() const {
    char buf[4096];
    while (!eof_) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        eof_ = true;
        break;
      }
      output_.append(buf, static_cast<std::size_t>(n));
      if (sink_) {
        pending_.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
          sink_(pending_.substr(0, nl));
          pending_.erase(0, nl + 1);
        }
      }
    }
  }

  // Waits for data without the lock, drains it with the lock, until the child's stderr ends.
  void read_all() {
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
      bool done = false;
      {
        std::lock_guard lock(mu_);
        drain_locked();
        done = eof_;
      }
      cv_.notify_all();
      if (done) return;
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  const pid_t pid_;
  const int fd_;
  const LineSink sink_;        // called with mu_ held, in the order the lines were written
  std::optional<int> status_;  // only the thread that owns this object reaps

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::string output_;
  mutable std::string pending_;  // the unfinished last line, for the sink
  mutable bool eof_ = false;
  std::thread reader_;
};

}  // namespace e2e
