// The installed package under a real systemd: instead of spawning the bot, this test fills in
// the environment file of an installed attendance-bot.service, points it at the stand-in in this
// process, starts the unit and drives one poll through it. scripts/check-deb-systemd.sh runs it
// against a throwaway container; without E2E_SERVICE_CONTROL it is skipped.
//   E2E_SERVICE_CONTROL  command prefix that runs a program on the machine whose systemd runs the
//                        unit, e.g. "nsenter -t <pid of its systemd> -a"; that machine must share
//                        this process's loopback, where the stand-in listens
//   E2E_SERVICE_ROOT     that machine's root directory as seen from here (default /)
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/bot_fixture.h"
#include "e2e/http_get.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standin::Member;

const char* const kUnit = "attendance-bot.service";
// Paths on the service's machine. The CA goes beside the env file: ProtectSystem=strict and
// PrivateTmp leave /etc readable to the dynamic user, while a /tmp of ours would be invisible.
const char* const kEnvFile = "/etc/attendance-bot/attendance-bot.env";
// Read by systemd as root and handed to the bot as the credential discord_token.
const char* const kTokenFile = "/etc/attendance-bot/token";
const char* const kCaFile = "/etc/attendance-bot/e2e-standin-ca.pem";
const char* const kDropIn = "/etc/systemd/system/attendance-bot.service.d/e2e-watchdog.conf";
const char* const kRestartDropIn = "/etc/systemd/system/attendance-bot.service.d/e2e-restart.conf";

// Short enough that several periods pass within the test, long against a loaded machine: the
// bot pings at half of it from its io thread.
constexpr std::chrono::seconds kWatchdog = 2s;
constexpr std::chrono::seconds kWatchdogWindow = 4 * kWatchdog;
// systemctl start waits for READY=1; against the stand-in that is well under a second.
constexpr std::chrono::seconds kStartTimeout = 60s;
constexpr std::chrono::seconds kCommandTimeout = 30s;
constexpr std::chrono::milliseconds kJournalDeadline = 10s;
// Failed starts in a row before Discord answers again: more than the five in five minutes that
// systemd's default start limit allows, so a unit with any such limit ends up failed.
constexpr int kFailedStarts = 8;
// The unit's own pace (90 s) would make kFailedStarts take twelve minutes; the retry logic under
// test is the same at any pace, so a drop-in shortens it. systemd counts starts, not time, against
// a start limit, so this stands in for any RestartSec=.
constexpr std::chrono::milliseconds kTestRestartPace = 500ms;
// One failed start: the bot spawned, its GET /gateway answered 502 on loopback, exit status 2.
// Well under a second; the rest is margin for two loaded cores.
constexpr std::chrono::milliseconds kFailedStartBound = 5s;

struct Outcome {
  int status = -1;  // exit status; -1 when the command did not exit normally
  std::string out;  // stdout and stderr together
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ServiceTest : public BotTest {
 protected:
  void SetUp() override {
    const char* control = std::getenv("E2E_SERVICE_CONTROL");
    if (!control || !*control) {
      GTEST_SKIP() << "E2E_SERVICE_CONTROL is not set: this test drives an installed attendance-bot.service "
                      "(scripts/check-deb-systemd.sh)";
    }
    control_ = control;
    const char* root = std::getenv("E2E_SERVICE_ROOT");
    root_ = root && *root ? root : "/";
    BotTest::SetUp();

    std::ifstream in(host_path(kEnvFile));
    ASSERT_TRUE(in) << host_path(kEnvFile) << " cannot be read: is the package installed?";
    original_env_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::ifstream token(host_path(kTokenFile));
    ASSERT_TRUE(token) << host_path(kTokenFile) << " cannot be read: is the package installed?";
    original_token_.assign(std::istreambuf_iterator<char>(token), std::istreambuf_iterator<char>());
    touched_ = true;
    // A unit still running from before would answer with another stand-in's state.
    ASSERT_EQ(show({"ActiveState"})["ActiveState"], "inactive") << journal_tail();
  }

  // Leaves the machine as the package left it, whatever failed above.
  void TearDown() override {
    if (touched_) {
      machine(std::string("systemctl stop ") + kUnit);
      if (!restore_log_level_.empty()) machine("systemctl log-level " + restore_log_level_);
      // A test that failed while the unit was failing leaves it failed; the next one starts clean.
      machine(std::string("systemctl reset-failed ") + kUnit);
      std::error_code ec;
      fs::remove(host_path(kDropIn), ec);
      fs::remove(host_path(kRestartDropIn), ec);
      fs::remove(host_path(kCaFile), ec);
      std::ofstream(host_path(kEnvFile), std::ios::trunc) << original_env_;
      std::ofstream(host_path(kTokenFile), std::ios::trunc) << original_token_;
      fs::permissions(host_path(kTokenFile), fs::perms(0600), ec);  // if a test removed it
      machine("systemctl daemon-reload");
    }
    BotTest::TearDown();
  }

  fs::path host_path(const std::string& machine_path) const {
    return fs::path(root_) / fs::path(machine_path).relative_path();
  }

  // Runs `command` on the service's machine, bounded by `timeout`.
  Outcome machine(const std::string& command, std::chrono::seconds timeout = kCommandTimeout) const {
    const std::string line =
        "timeout -k 5 " + std::to_string(timeout.count()) + " " + control_ + " " + command + " 2>&1";
    Outcome outcome;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) {
      outcome.out = "popen failed: " + line;
      return outcome;
    }
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) outcome.out.append(buf, n);
    const int raw = ::pclose(pipe);
    if (raw != -1 && WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
    return outcome;
  }

  // `systemctl show` of the unit: property -> value.
  std::map<std::string, std::string> show(const std::vector<std::string>& properties) const {
    std::string list;
    for (const auto& p : properties) list += (list.empty() ? "" : ",") + p;
    std::map<std::string, std::string> values;
    for (const auto& line : split_lines(machine("systemctl show -p " + list + " " + kUnit).out)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }

  std::string journal_tail() const {
    return "journal:\n" + machine(std::string("journalctl --no-pager -p info -n 40 -u ") + kUnit).out;
  }

  void write_file(const std::string& machine_path, const std::string& text, fs::perms mode) const {
    const fs::path path = host_path(machine_path);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    ASSERT_TRUE(out) << "cannot write " << path;
    fs::permissions(path, mode);
  }

  // The service's machine as an operator leaves it: token and guild in the env file, here also
  // the stand-in's address and CA, and a short watchdog period. `env_token` is what the env file
  // says DISCORD_TOKEN is (the token itself when not given).
  void configure(const std::optional<std::string>& env_token = std::nullopt) {
    std::ifstream ca(pki_->ca_file);
    const std::string ca_text((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(ca_text.empty());
    ASSERT_NO_FATAL_FAILURE(write_file(kCaFile, ca_text, fs::perms(0644)));
    // Rewritten in place, so it keeps the package's owner and mode 0600.
    std::ofstream env(host_path(kEnvFile), std::ios::trunc);
    env << "DISCORD_TOKEN=" << env_token.value_or(token_) << "\nDISCORD_GUILD_ID=" << standin::kGuildId
        << "\nDISCORD_API_URL=" << discord_->api_url() << "\nSSL_CERT_FILE=" << kCaFile
        << "\nMETRICS_ADDRESS=127.0.0.1:" << metrics_port_ << "\n";
    env.close();
    ASSERT_TRUE(env);
    ASSERT_NO_FATAL_FAILURE(write_file(
        kDropIn, "[Service]\nWatchdogSec=" + std::to_string(kWatchdog.count()) + "s\n", fs::perms(0644)));
    const Outcome reload = machine("systemctl daemon-reload");
    ASSERT_EQ(reload.status, 0) << reload.out;
  }

  // The answer to one interaction sent through the stand-in's gateway.
  json answer(const std::string& interaction_id, const json& interaction) const {
    discord_->dispatch("INTERACTION_CREATE", interaction);
    const auto callback = wait_callback(interaction_id);
    if (!callback) {
      ADD_FAILURE() << "no answer to " << interaction_id << "\n" << journal_tail();
      return json();
    }
    EXPECT_EQ(callback->interaction_token, "tok-" + interaction_id);
    return callback->body;
  }

  std::string control_;
  std::string root_;
  std::string original_env_;
  std::string original_token_;
  bool touched_ = false;
  std::string restore_log_level_;  // the manager's log level before the test raised it
  // The operators' endpoint, on: the unit's sandbox must let it listen and read /proc.
  const std::uint16_t metrics_port_ = free_port();
};

TEST_F(ServiceTest, StartsOnReadyServesAPollKeepsItsWatchdogAndStopsCleanly) {
  ASSERT_NO_FATAL_FAILURE(configure());

  // Type=notify: start returns once the bot said READY=1, which comes after the command list
  // was written and the gateway connection opened.
  const Outcome start = machine(std::string("systemctl start ") + kUnit, kStartTimeout);
  ASSERT_EQ(start.status, 0) << start.out << journal_tail();
  EXPECT_FALSE(discord_->registered_commands(standin::kGuildId).is_null());
  EXPECT_GE(discord_->gateway_connections(), 1);
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline))
      << journal_tail();

  const std::vector<std::string> props = {"ActiveState", "SubState",     "StatusText",  "NRestarts",
                                          "MainPID",     "InvocationID", "WatchdogUSec"};
  auto state = show(props);
  EXPECT_EQ(state["ActiveState"], "active");
  EXPECT_EQ(state["SubState"], "running");
  EXPECT_EQ(state["NRestarts"], "0");
  // systemd fixes the period at start; before it, it shows none.
  EXPECT_EQ(state["WatchdogUSec"], std::to_string(kWatchdog.count()) + "s") << "the drop-in was not applied";
  const std::string main_pid = state["MainPID"];
  const std::string invocation = state["InvocationID"];
  ASSERT_NE(main_pid, "0");
  ASSERT_FALSE(invocation.empty());
  // STATUS=connected comes from the io thread and may trail READY=1 a little.
  ASSERT_TRUE(standin::FakeDiscord::wait_until(
      [&] {
        state = show(props);
        return state["StatusText"] == "connected";
      },
      kEventDeadline))
      << "StatusText=" << state["StatusText"] << "\n"
      << journal_tail();

  {
    SCOPED_TRACE("one poll");
    const Member mason{"53908232506183680", "mason", "Mason"};
    const json posted = answer(
        "9001", standin::command_interaction("9001", "tok-9001", "schedule", "Friday 8pm", mason, true, 0));
    ASSERT_TRUE(posted.is_object());
    ASSERT_EQ(posted.value("type", 0), 4) << posted.dump();
    std::string content = posted["data"].value("content", "");
    ASSERT_EQ(content, "Will you attend on Friday 8pm?\nAttending:\n\nNot Attending:\n");
    ASSERT_EQ(posted["data"]["components"][0]["components"].size(), 2u) << posted.dump();

    struct Click {
      Member user;
      const char* custom_id;
      const char* lists;  // below the question line
    };
    const std::vector<Click> clicks = {
        {{"80351110224678912", "anna", "Anna B."}, "attend", "Attending:\nanna\n\nNot Attending:\n"},
        {{"80351110224678913", "ben", "anna"}, "attend", "Attending:\nben\nanna\n\nNot Attending:\n"},
        {{"80351110224678912", "anna", "Anna B."}, "noattend", "Attending:\nben\n\nNot Attending:\nanna\n"},
    };
    int id = 9100;
    for (const auto& click : clicks) {
      SCOPED_TRACE(click.user.username + " " + click.custom_id);
      const std::string interaction = std::to_string(++id);
      const json updated = answer(
          interaction, standin::component_interaction(interaction, "tok-" + interaction, click.custom_id,
                                                      "1185000000000000001", content, click.user));
      ASSERT_TRUE(updated.is_object());
      ASSERT_EQ(updated.value("type", 0), 7) << updated.dump();
      content = updated["data"].value("content", "");
      EXPECT_EQ(content, std::string("Will you attend on Friday 8pm?\n") + click.lists);
    }
  }

  {
    SCOPED_TRACE("operators' endpoint");
    // As an operator on the machine asks it. The container shares this machine's network.
    const std::string base = "http://127.0.0.1:" + std::to_string(metrics_port_);
    const Outcome ready = machine("curl -sS --max-time 5 " + base + "/readyz");
    EXPECT_EQ(ready.status, 0) << ready.out;
    EXPECT_EQ(ready.out, "ready\n") << journal_tail();
    const Outcome live = machine("curl -sS --max-time 5 -o /dev/null -w %{http_code} " + base + "/healthz");
    EXPECT_EQ(live.out, "200") << journal_tail();
    // The process metrics come from /proc, which the unit narrows to the bot's own (ProcSubset=pid).
    const auto scrape = http_get(metrics_port_, "/metrics");
    ASSERT_TRUE(scrape);
    for (const char* name : {"process_resident_memory_bytes", "process_cpu_seconds_total", "process_start_time_seconds",
                             "process_open_fds", "process_max_fds"})
      EXPECT_TRUE(sample_value(scrape->body, name)) << name << " missing under the unit's sandbox\n" << scrape->body;
    const double started = sample_value(scrape->body, "process_start_time_seconds").value_or(0);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LT(std::abs(now - started), 300) << "started " << started << ", now " << now;
    EXPECT_EQ(sample_value(scrape->body, R"(attendance_bot_interactions_received_total{kind="button"})"), 3);
  }

  {
    SCOPED_TRACE("watchdog");
    // Several periods with the same process and no restart, and systemd seeing the pings come.
    const std::vector<std::string> watched = {"ActiveState", "SubState", "NRestarts", "MainPID",
                                              "WatchdogTimestampMonotonic"};
    std::set<std::string> pings;
    const auto until = std::chrono::steady_clock::now() + kWatchdogWindow;
    while (std::chrono::steady_clock::now() < until) {
      auto now = show(watched);
      ASSERT_EQ(now["ActiveState"] + "/" + now["SubState"] + " restarts " + now["NRestarts"] + " pid " +
                    now["MainPID"],
                "active/running restarts 0 pid " + main_pid)
          << journal_tail();
      pings.insert(now["WatchdogTimestampMonotonic"]);
      std::this_thread::sleep_for(200ms);
    }
    pings.erase("0");
    // A ping every second over eight; sampling may merge a few.
    EXPECT_GE(pings.size(), static_cast<std::size_t>(kWatchdogWindow / kWatchdog)) << journal_tail();
  }

  {
    SCOPED_TRACE("stop");
    // systemd logs a main process's clean exit only at debug level, and may unload the unit
    // once it is inactive, its ExecMain* properties with it: the exit status is read from the
    // journal below.
    const std::string level = machine("systemctl log-level").out;
    restore_log_level_ = level.substr(0, level.find('\n'));
    ASSERT_EQ(machine("systemctl log-level debug").status, 0);
    const Outcome stop = machine(std::string("systemctl stop ") + kUnit);
    ASSERT_EQ(stop.status, 0) << stop.out;
    auto after = show({"ActiveState", "SubState", "Result"});
    // A stop that timed out or a bot killed by its signal would leave the unit failed.
    EXPECT_EQ(after["ActiveState"], "inactive");
    EXPECT_EQ(after["SubState"], "dead");
    EXPECT_EQ(after["Result"], "success");
  }

  {
    SCOPED_TRACE("journal");
    // This start's own records, as journald has them once it caught up with the stream.
    std::vector<std::string> records;
    const bool complete = standin::FakeDiscord::wait_until(
        [&] {
          records.clear();
          for (const auto& line : split_lines(
                   machine("journalctl --no-pager -o cat _SYSTEMD_INVOCATION_ID=" + invocation).out)) {
            // The gateway's own INFO lines come and go with the session; anything else counts.
            const auto log = parse_log_line(line);
            if (log && !(log->level == "INFO" && log->text.rfind("gateway ", 0) == 0)) {
              records.push_back(log->level + " " + log->text);
            }
          }
          return records.size() >= kStartupMessages.size();
        },
        kJournalDeadline);
    std::vector<std::string> expected;
    for (const auto& message : kStartupMessages) expected.push_back("INFO " + message);
    EXPECT_TRUE(complete);
    EXPECT_EQ(records, expected);

    // systemd's own lines about this start: the bot ended itself with status 0 on SIGTERM.
    // Matched by their start: systemd versions differ in what follows.
    const std::string unit_prefix = std::string(kUnit) + ": ";
    const std::vector<std::string> wanted = {
        unit_prefix + "Main process exited, code=exited, status=0/SUCCESS",
        unit_prefix + "Deactivated successfully."};
    std::vector<std::string> manager;
    const auto has = [&](const std::string& prefix) {
      return std::any_of(manager.begin(), manager.end(),
                         [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(standin::FakeDiscord::wait_until(
        [&] {
          manager = split_lines(machine("journalctl --no-pager -o cat INVOCATION_ID=" + invocation).out);
          return has(wanted[0]) && has(wanted[1]);
        },
        kJournalDeadline))
        << testing::PrintToString(manager);

    // Every field of every entry of this boot, systemd's own included.
    const std::string secret = token_.substr(token_.rfind('.') + 1);
    const Outcome all = machine("journalctl --no-pager -b -o verbose");
    ASSERT_EQ(all.status, 0) << all.out;
    EXPECT_NE(all.out.find("bot startet successfully"), std::string::npos);
    EXPECT_EQ(all.out.find(token_), std::string::npos) << "the token is in the journal";
    EXPECT_EQ(all.out.find(secret), std::string::npos) << "the token's secret part is in the journal";
  }
}

// The token as the package means it to be kept: in the root-only token file, which systemd hands
// to the bot as a credential, winning over a DISCORD_TOKEN still in the env file (here a stale
// one that Discord refuses). And the journal gets each line's priority: `journalctl -p warning`
// shows the bot's WARN line and none of its INFO lines.
TEST_F(ServiceTest, TakesTheTokenFromItsCredentialAndGivesTheJournalEachLinesPriority) {
  ASSERT_NO_FATAL_FAILURE(configure(token_ + "stale"));
  // Written in place: the file keeps the package's owner and mode 0600.
  {
    std::ofstream token(host_path(kTokenFile), std::ios::trunc);
    token << token_ << "\n";
    token.close();
    ASSERT_TRUE(token);
  }
  // One failed GET /gateway/bot: a WARN line, then GET /gateway gives the address.
  discord_->queue_response("GET", "/api/v10/gateway/bot",
                           {502, {{"Content-Type", "text/html"}}, "<html>502</html>"});

  const Outcome start = machine(std::string("systemctl start ") + kUnit, kStartTimeout);
  ASSERT_EQ(start.status, 0) << start.out << journal_tail();
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline))
      << journal_tail();
  ASSERT_EQ(discord_->identifies().size(), 1u);
  EXPECT_EQ(discord_->identifies()[0]["d"]["token"], token_) << "the credential did not win";
  const std::string invocation = show({"InvocationID"})["InvocationID"];
  ASSERT_FALSE(invocation.empty());
  const json posted = answer(
      "9301", standin::command_interaction("9301", "tok-9301", "schedule", "Sunday", Member{}, true, 0));
  EXPECT_EQ(posted.value("type", 0), 4) << posted.dump();

  // This start's own records at a priority, as journald has them once it caught up.
  const auto records_at = [&](const char* priority) {
    std::vector<std::string> records;
    for (const auto& line : split_lines(machine(std::string("journalctl --no-pager -o cat -p ") + priority +
                                                " _SYSTEMD_INVOCATION_ID=" + invocation)
                                            .out)) {
      // journald took the priority off: the text is the line as the bot formatted it.
      const auto log = parse_log_line(line);
      records.push_back(log ? log->level + " " + log->text : line);
    }
    return records;
  };
  std::vector<std::string> all;
  ASSERT_TRUE(standin::FakeDiscord::wait_until(
      [&] {
        all = records_at("debug");
        return std::find(all.begin(), all.end(), "INFO bot startet successfully") != all.end();
      },
      kJournalDeadline))
      << testing::PrintToString(all);
  const auto warnings = records_at("warning");
  ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings)
                                 << "\nall: " << testing::PrintToString(all);
  EXPECT_EQ(warnings[0].rfind("WARN session start limit lookup failed, using the local count err=", 0), 0u)
      << warnings[0];
  const auto info = records_at("info");
  EXPECT_EQ(std::count(info.begin(), info.end(), "INFO bot startet successfully"), 1);
  EXPECT_EQ(std::count_if(info.begin(), info.end(), [](const auto& r) { return r.rfind("INFO ", 0) == 0; }) +
                static_cast<long>(warnings.size()),
            static_cast<long>(info.size()))
      << "every line is a record at its own priority: " << testing::PrintToString(info);

  const Outcome stop = machine(std::string("systemctl stop ") + kUnit);
  ASSERT_EQ(stop.status, 0) << stop.out;
  EXPECT_EQ(show({"Result"})["Result"], "success");
  const Outcome verbose = machine("journalctl --no-pager -b -o verbose");
  EXPECT_EQ(verbose.out.find(token_.substr(token_.rfind('.') + 1)), std::string::npos) << "the token is in the journal";
}

// An operator who removed the token file keeps the env file's token: the unit's stand-in
// credential, a line feed alone, counts as none, and the start does not fail for want of the file.
TEST_F(ServiceTest, StartsWithTheEnvFilesTokenWhenTheTokenFileIsMissing) {
  ASSERT_NO_FATAL_FAILURE(configure());
  ASSERT_TRUE(fs::remove(host_path(kTokenFile)));
  const Outcome start = machine(std::string("systemctl start ") + kUnit, kStartTimeout);
  ASSERT_EQ(start.status, 0) << start.out << journal_tail();
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline))
      << journal_tail();
  ASSERT_EQ(discord_->identifies().size(), 1u);
  EXPECT_EQ(discord_->identifies()[0]["d"]["token"], token_);
  const Outcome stop = machine(std::string("systemctl stop ") + kUnit);
  ASSERT_EQ(stop.status, 0) << stop.out;
  EXPECT_EQ(show({"Result"})["Result"], "success");
}

// Discord unreachable at start: each start fails its GET /gateway and exits with status 2. The
// unit must keep restarting it for as long as that lasts, and once Discord answers, the next
// start must come up and serve.
TEST_F(ServiceTest, KeepsRestartingAFailingStartUntilDiscordAnswersThenServes) {
  ASSERT_NO_FATAL_FAILURE(configure());
  ASSERT_NO_FATAL_FAILURE(write_file(
      kRestartDropIn, "[Service]\nRestartSec=" + std::to_string(kTestRestartPace.count()) + "ms\n",
      fs::perms(0644)));
  const Outcome reload = machine("systemctl daemon-reload");
  ASSERT_EQ(reload.status, 0) << reload.out;
  ASSERT_EQ(show({"RestartUSec"})["RestartUSec"], std::to_string(kTestRestartPace.count()) + "ms")
      << "the drop-in was not applied";

  // What Discord's edge answers while Discord is down; each queued answer serves one lookup.
  // Two lookups a start: GET /gateway/bot, then GET /gateway.
  for (int i = 0; i < 2 * kFailedStarts; ++i) {
    discord_->queue_response("GET", "/api/v10/gateway",
                             {502, {{"Content-Type", "text/html"}}, "<html>502 Bad Gateway</html>"});
  }
  // Not waiting for the job: whether systemctl start returns on the first failure or only once
  // a restart succeeds differs between systemd versions; the unit's state says what counts.
  const Outcome start = machine(std::string("systemctl start --no-block ") + kUnit);
  ASSERT_EQ(start.status, 0) << start.out;

  const std::vector<std::string> props = {"ActiveState", "SubState", "Result", "NRestarts"};
  std::map<std::string, std::string> state;
  std::set<std::string> seen;  // every ActiveState/SubState (Result) sampled
  const auto recovery_deadline = kFailedStarts * (kTestRestartPace + kFailedStartBound) + kStartDeadline;
  const bool serving = standin::FakeDiscord::wait_until(
      [&] {
        state = show(props);
        seen.insert(state["ActiveState"] + "/" + state["SubState"] + " (" + state["Result"] + ")");
        // Given up: a start limit hit, or failed with no restart pending. Stop waiting.
        if (state["SubState"] == "failed" || state["Result"] == "start-limit-hit") return true;
        return state["ActiveState"] == "active" && state["SubState"] == "running";
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(recovery_deadline));
  ASSERT_TRUE(serving) << "neither serving nor failed after " << recovery_deadline.count()
                       << " ms; states seen: " << testing::PrintToString(seen) << "\n"
                       << journal_tail();
  ASSERT_EQ(state["ActiveState"] + "/" + state["SubState"], "active/running")
      << "the unit gave up after " << state["NRestarts"] << " restarts (Result=" << state["Result"]
      << "); states seen: " << testing::PrintToString(seen) << "\n"
      << journal_tail();
  // Counted since this start by hand.
  EXPECT_EQ(state["NRestarts"], std::to_string(kFailedStarts)) << journal_tail();

  // One GET /gateway/bot a start, and for a failing one its fallback GET /gateway: a failing
  // start asks Discord once each and ends, it does not retry in place.
  std::size_t bot_lookups = 0;
  std::size_t lookups = 0;
  for (const auto& request : discord_->requests()) {
    if (request.method == "GET" && request.target == "/api/v10/gateway/bot") ++bot_lookups;
    if (request.method == "GET" && request.target == "/api/v10/gateway") ++lookups;
  }
  EXPECT_EQ(bot_lookups, static_cast<std::size_t>(kFailedStarts + 1));
  EXPECT_EQ(lookups, static_cast<std::size_t>(kFailedStarts));
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline))
      << journal_tail();

  {
    SCOPED_TRACE("the failed starts in the journal");
    // Each failed start printed its two first records and the lookup's error, then ended with
    // status 2 (systemd's own line, which names the unit).
    int panics = 0;
    int exits = 0;
    EXPECT_TRUE(standin::FakeDiscord::wait_until(
        [&] {
          panics = exits = 0;
          for (const auto& line :
               split_lines(machine(std::string("journalctl --no-pager -o cat -u ") + kUnit).out)) {
            if (line.rfind("panic: ", 0) == 0) ++panics;
            if (line == std::string(kUnit) + ": Main process exited, code=exited, status=2/INVALIDARGUMENT") ++exits;
          }
          return panics >= kFailedStarts && exits >= kFailedStarts;
        },
        kJournalDeadline))
        << "panic lines: " << panics << ", exits with status 2: " << exits << "\n"
        << journal_tail();
    EXPECT_EQ(panics, kFailedStarts);
    EXPECT_EQ(exits, kFailedStarts);
    // A fatal stop's first line comes at the critical priority; nothing else of the bot's does.
    int critical = 0;
    for (const auto& line :
         split_lines(machine(std::string("journalctl --no-pager -o cat -p crit -u ") + kUnit).out)) {
      EXPECT_EQ(line.rfind("panic: ", 0), 0u) << line;
      ++critical;
    }
    EXPECT_EQ(critical, kFailedStarts);
  }

  {
    SCOPED_TRACE("serving after the outage");
    const json posted = answer("9201", standin::command_interaction("9201", "tok-9201", "schedule", "Monday 6pm",
                                                                    Member{}, true, 0));
    ASSERT_TRUE(posted.is_object());
    EXPECT_EQ(posted.value("type", 0), 4) << posted.dump();
    EXPECT_EQ(posted["data"].value("content", ""), "Will you attend on Monday 6pm?\nAttending:\n\nNot Attending:\n");
  }

  const Outcome stop = machine(std::string("systemctl stop ") + kUnit);
  ASSERT_EQ(stop.status, 0) << stop.out;
  state = show({"ActiveState", "Result"});
  EXPECT_EQ(state["ActiveState"], "inactive");
  EXPECT_EQ(state["Result"], "success");
}

}  // namespace
}  // namespace e2e
