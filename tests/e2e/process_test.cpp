// The process as daemons and containers expect it: stopped at once by SIGTERM, SIGINT or SIGHUP
// in every phase, also as PID 1 of a PID namespace of its own (a container without an init); a
// log reader that goes away costs it nothing; its lines carry syslog priorities when standard
// error is the journal's stream. The bot's standard error is a pipe of each test's own making.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/bot_fixture.h"

namespace e2e {
namespace {

// How long a stop may take, as `podman stop` or systemd would wait before anything harsher.
// The bot ends at once; this is margin for a loaded machine.
constexpr std::chrono::milliseconds kStopBudget = 1s;
// util-linux: a new PID namespace whose PID 1 is the program, with a /proc of its own; the child
// dies with unshare should the test give up on it.
const std::vector<std::string> kAsPid1 = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc",
                                          "--kill-child"};

class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_ = fds[0];
    write_ = fds[1];
  }
  ~StderrPipe() {
    close_read();
    close_write();
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  int read_fd() const { return read_; }
  int write_fd() const { return write_; }
  void close_read() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }
  void close_write() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  // "device:inode" of the pipe, as systemd writes $JOURNAL_STREAM.
  std::string device_and_inode() const {
    struct stat st {};
    if (::fstat(write_, &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A datagram socket at NOTIFY_SOCKET: READY=1 says start-up is over and SIGTERM a clean stop.
class ReadyListener {
 public:
  explicit ReadyListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ReadyListener() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  ReadyListener(const ReadyListener&) = delete;
  ReadyListener& operator=(const ReadyListener&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  bool wait_ready(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find("READY=1") != std::string::npos)
        return true;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The bot (or unshare running it) as a child whose standard error is the write end given; stdin
// and stdout are /dev/null. Every signal the test sends starts at its default action.
class ProcessTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    char dir[] = "/tmp/e2e-process-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }

  void TearDown() override {
    end_child();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    BotTest::TearDown();
  }

  // Whether this machine lets a test make a PID namespace (root, util-linux's unshare).
  static bool can_run_as_pid1(std::string& why) {
    if (::geteuid() != 0) {
      why = "making a PID namespace needs root";
      return false;
    }
    if (::access(kAsPid1[0].c_str(), X_OK) != 0) {
      why = kAsPid1[0] + " is missing (util-linux)";
      return false;
    }
    if (std::system("/usr/bin/unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
      why = "unshare --pid --fork --mount-proc fails here";
      return false;
    }
    return true;
  }

  // The child still running, if any, killed and reaped: a test that starts one bot per case
  // leaves none behind.
  void end_child() { kill_and_reap(pid_); }

  void spawn(const std::vector<std::string>& prefix, const Env& env, int stderr_fd) {
    end_child();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
    posix_spawnattr_t attr;
    spawn_with_default_signals(attr);

    std::vector<std::string> args = prefix;
    args.push_back(bot_binary());
    const SpawnWords argv(std::move(args));
    const auto envp = SpawnWords::environment(env);

    const int rc = ::posix_spawn(&pid_, argv.front().c_str(), &actions, &attr, argv.get(), envp.get());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0) << "posix_spawn " << argv.front() << ": " << std::strerror(rc);
  }

  // The process to signal: the bot itself, or the child unshare made (PID 1 inside).
  pid_t bot_pid(bool as_pid1) const {
    if (!as_pid1) return pid_;
    pid_t child = -1;
    standin::FakeDiscord::wait_until(
        [&] {
          std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                                 "/children");
          return static_cast<bool>(children >> child);
        },
        kStartDeadline);
    return child;
  }

  // The child's wait status, once it ends before the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(kPollStep);
    }
  }

  // Reads `fd` into `out` until `pred` holds for its complete lines, the writers are gone or the
  // deadline passes; the result is `pred`'s.
  static bool read_until(int fd, std::string& out,
                         const std::function<bool(const std::vector<std::string>&)>& pred,
                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (!pred(lines_of(out))) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return pred(lines_of(out));
      out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // What `fd` holds now, without waiting.
  static void drain(int fd, std::string& out) {
    char buf[4096];
    for (pollfd ready{fd, POLLIN, 0}; ::poll(&ready, 1, 0) > 0;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // "LEVEL text" of each line (the raw line where it is no log record).
  static std::vector<std::string> records_of(const std::string& out) {
    std::vector<std::string> records;
    for (const auto& line : lines_of(out)) {
      const auto log = parse_log_line(line);
      records.push_back(log ? log->level + " " + log->text : line);
    }
    return records;
  }

  // Waits until the held gateway lookup has reached the stand-in: start-up hangs there.
  bool wait_lookup_held() const {
    return standin::FakeDiscord::wait_until(
        [&] {
          const auto requests = discord_->requests();
          return std::any_of(requests.begin(), requests.end(), [](const auto& r) {
            return r.method == "GET" && r.target == "/api/v10/gateway/bot";
          });
        },
        kStartDeadline);
  }

  std::string dir_;
  pid_t pid_ = -1;
};

enum class Phase { starting, running };

struct StopCase {
  bool as_pid1;
  Phase phase;
  int sig;
  // Expected end: exited with this status, or killed by `sig` when nothing.
  std::optional<int> status;
  bool says_why;  // one last record "INFO SIGHUP received, stopping"
};

std::string describe(const StopCase& c) {
  return std::string(c.as_pid1 ? "PID 1, " : "") + (c.phase == Phase::starting ? "starting, " : "running, ") +
         strsignal(c.sig);
}

// SIGTERM and SIGINT end the process at once in every phase: during start-up as their default
// action would (as PID 1, where the kernel ignores that action, with the status it would give),
// once started with status 0; SIGHUP the same, after one line saying why.
TEST_F(ProcessTest, SignalsStopItAtOnceInEveryPhaseAlsoAsPid1) {
  std::string why;
  const bool pid1 = can_run_as_pid1(why);
  const std::vector<StopCase> cases = {
      {true, Phase::starting, SIGTERM, 128 + SIGTERM, false},
      {true, Phase::starting, SIGINT, 128 + SIGINT, false},
      {true, Phase::starting, SIGHUP, 128 + SIGHUP, true},
      {true, Phase::running, SIGTERM, 0, false},
      {true, Phase::running, SIGINT, 0, false},
      {true, Phase::running, SIGHUP, 0, true},
      // An ordinary process; SIGTERM and SIGINT are in signals_test.cpp.
      {false, Phase::starting, SIGHUP, std::nullopt, true},
      {false, Phase::running, SIGHUP, 0, true},
  };
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    if (c.as_pid1 && !pid1) continue;
    ++ran;
    fresh_standin();
    ReadyListener notify(dir_ + "/notify");
    ASSERT_TRUE(notify.bound());
    Env env = bot_env();
    env["NOTIFY_SOCKET"] = notify.path();
    if (c.phase == Phase::starting) discord_->hold_gateway_lookup(true);
    StderrPipe err;
    ASSERT_NO_FATAL_FAILURE(spawn(c.as_pid1 ? kAsPid1 : std::vector<std::string>{}, env, err.write_fd()));
    err.close_write();
    const pid_t bot = bot_pid(c.as_pid1);
    ASSERT_GT(bot, 0);
    if (c.as_pid1) {
      // The kernel's own view: the bot is PID 1 in its namespace.
      std::ifstream status("/proc/" + std::to_string(bot) + "/status");
      std::string line;
      while (std::getline(status, line) && line.rfind("NSpid:", 0) != 0) {
      }
      EXPECT_EQ(line, "NSpid:\t" + std::to_string(bot) + "\t1");
    }
    std::string out;
    if (c.phase == Phase::starting) {
      ASSERT_TRUE(wait_lookup_held());
      ASSERT_TRUE(read_until(
          err.read_fd(), out, [](const auto& lines) { return lines.size() >= 2; }, kStartDeadline))
          << out;
    } else {
      ASSERT_TRUE(notify.wait_ready(kStartDeadline)) << out;
      ASSERT_TRUE(
          standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline));
      // Frames are handled in order, so once this is answered the client has logged all it had
      // to say about the session's start; it is quiet then, heartbeats are 41 s apart.
      discord_->dispatch("INTERACTION_CREATE", standin::command_interaction("9401", "tok-9401", "schedule",
                                                                            "now", standin::Member{}));
      ASSERT_TRUE(wait_callback("9401"));
    }
    // Everything written before the signal.
    drain(err.read_fd(), out);
    const std::vector<std::string> before = records_of(out);

    ::kill(bot, c.sig);
    const auto sent = std::chrono::steady_clock::now();
    const auto status = wait_exit(kExitDeadline);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status) << "still running " << kExitDeadline.count() << " ms after the signal\n" << out;
    EXPECT_LE(took, kStopBudget) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                 << " ms";
    if (c.status) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == *c.status)
          << BotProcess::describe_status(*status);
    } else {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.sig) << BotProcess::describe_status(*status);
    }

    read_until(
        err.read_fd(), out, [](const auto&) { return false; }, kExitDeadline);
    std::vector<std::string> expected = before;
    if (c.says_why) expected.push_back("INFO SIGHUP received, stopping");
    EXPECT_EQ(records_of(out), expected);
    if (c.phase == Phase::starting) {
      EXPECT_EQ(std::vector<std::string>(before.begin(), before.begin() + 2),
                (std::vector<std::string>{"INFO getting config", "INFO defining intents"}));
    }
    discord_->hold_gateway_lookup(false);
  }
  if (!pid1) {
    std::cout << "[  NOTE    ] the PID 1 cases were left out: " << why << "\n";
  }
  EXPECT_GT(ran, 0);
}

// A log reader that goes away (`attendance-bot 2>&1 | head -n 1`): the writes that follow fail,
// and the bot goes on, starts and serves clicks.
TEST_F(ProcessTest, ALogReaderThatGoesAwayCostsNothing) {
  // Lines the reader takes before it goes: none (gone before the first write), or one, as
  // `head -n 1` does.
  for (const std::size_t read_first : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(std::to_string(read_first) + " line(s) read");
    fresh_standin();
    ReadyListener notify(dir_ + "/notify");
    ASSERT_TRUE(notify.bound());
    Env env = bot_env();
    env["NOTIFY_SOCKET"] = notify.path();
    StderrPipe err;
    if (read_first == 0) err.close_read();
    ASSERT_NO_FATAL_FAILURE(spawn({}, env, err.write_fd()));
    err.close_write();
    if (read_first > 0) {
      std::string out;
      ASSERT_TRUE(read_until(
          err.read_fd(), out, [&](const auto& lines) { return lines.size() >= read_first; }, kStartDeadline));
      EXPECT_EQ(records_of(out).front(), "INFO getting config");
      err.close_read();
    }

    ASSERT_TRUE(notify.wait_ready(kStartDeadline)) << "the bot did not start without its log reader";
    ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline));
    const std::string id = std::to_string(9501 + 10 * read_first);
    discord_->dispatch("INTERACTION_CREATE", standin::command_interaction(id, "tok-" + id, "schedule",
                                                                          "Friday", standin::Member{}));
    const auto posted = wait_callback(id);
    ASSERT_TRUE(posted) << "no answer with the log reader gone";
    EXPECT_EQ(posted->body.value("type", 0), 4);
    const std::string click = id + "1";
    discord_->dispatch("INTERACTION_CREATE",
                       standin::component_interaction(click, "tok-" + click, "attend", "1185000000000000001",
                                                      posted->body["data"].value("content", ""),
                                                      standin::Member{"80351110224678912", "anna", "Anna"}));
    const auto clicked = wait_callback(click);
    ASSERT_TRUE(clicked) << "no answer to the click with the log reader gone";
    EXPECT_EQ(clicked->body.value("type", 0), 7);
    EXPECT_EQ(clicked->body["data"].value("content", ""),
              "Will you attend on Friday?\nAttending:\nanna\n\nNot Attending:\n");

    EXPECT_EQ(wait_exit(0ms), std::nullopt) << "the bot ended";
    // Still the ordinary clean stop.
    ::kill(pid_, SIGTERM);
    const auto status = wait_exit(kExitDeadline);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << BotProcess::describe_status(*status);
  }
}

struct JournalCase {
  const char* what;
  bool names_stderr;  // $JOURNAL_STREAM names the bot's standard error, else another pipe
  bool empty_token;   // a fatal start: the panic's first line
};

// With $JOURNAL_STREAM naming its standard error each line starts with its syslog priority and is
// otherwise unchanged; naming anything else, nothing changes.
TEST_F(ProcessTest, LinesCarryTheirSyslogPriorityOnlyOnTheJournalsStream) {
  const std::vector<JournalCase> cases = {
      {"the journal's stream", true, false},
      {"another stream", false, false},
      {"the journal's stream, a fatal start", true, true},
  };
  const std::map<std::string, std::string> priority = {{"ERROR", "<3>"}, {"WARN", "<4>"}, {"INFO", "<6>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_standin();
    // GET /gateway/bot fails once: a WARN record, then GET /gateway gives the address.
    discord_->queue_response("GET", "/api/v10/gateway/bot",
                             {502, {{"Content-Type", "text/html"}}, "<html>502</html>"});
    StderrPipe err;
    StderrPipe other;
    Env env = bot_env();
    env["JOURNAL_STREAM"] = (c.names_stderr ? err : other).device_and_inode();
    if (c.empty_token) env["DISCORD_TOKEN"] = "";
    ASSERT_NO_FATAL_FAILURE(spawn({}, env, err.write_fd()));
    err.close_write();
    std::string out;
    if (c.empty_token) {
      const auto status = wait_exit(kStartDeadline);
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << BotProcess::describe_status(*status);
      read_until(
          err.read_fd(), out, [](const auto&) { return false; }, kExitDeadline);
      const auto lines = lines_of(out);
      ASSERT_GE(lines.size(), 3u) << out;
      EXPECT_EQ(lines[2], "<2>panic: please specify the token");
      EXPECT_EQ(lines[3], "") << "the rest of the report is as it was";
      continue;
    }
    ASSERT_TRUE(read_until(
        err.read_fd(), out,
        [](const auto& lines) {
          return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("INFO bot startet successfully") != std::string::npos;
          });
        },
        kStartDeadline))
        << out;
    std::set<std::string> levels;
    for (const auto& line : lines_of(out)) {
      const std::string prefix = line.substr(0, 3);
      const bool prefixed = std::regex_match(prefix, std::regex("<[0-7]>"));
      EXPECT_EQ(prefixed, c.names_stderr) << line;
      const auto log = parse_log_line(prefixed ? line.substr(3) : line);
      ASSERT_TRUE(log) << line;
      levels.insert(log->level);
      if (prefixed) {
        EXPECT_EQ(prefix, priority.at(log->level)) << line;
      }
    }
    EXPECT_EQ(levels, (std::set<std::string>{"INFO", "WARN"})) << out;
  }
}

}  // namespace
}  // namespace e2e
