// The bot as an operator monitors it: a real Prometheus server (Debian's prometheus package) on
// loopback, with a data folder of its own, scraping the bot every second and loading the shipped
// alerting rules, while members click and the gateway connection drops. Prometheus' HTTP API must
// then show the target up, every answered click counted and the reconnect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e/bot_fixture.h"
#include "e2e/http_get.h"

#ifndef BOT_SOURCE_DIR
#error "BOT_SOURCE_DIR must name the source tree (for deploy/attendance-bot.rules.yml)"
#endif

namespace e2e::prometheus_server {
namespace {

using nlohmann::json;

// Prometheus opens its data folder and replays its (empty) write-ahead log in a second or two;
// the margin is for a loaded machine.
constexpr auto kPrometheusStart = 60s;
// A few scrapes at one a second, and the query engine seeing the newest.
constexpr auto kScraped = 20s;

std::string percent_encoded(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

class PrometheusTest : public BotTest {
 protected:
  void SetUp() override {
    prometheus_path_ = which("prometheus");
    if (prometheus_path_.empty())
      GTEST_SKIP() << "prometheus not installed (Debian's prometheus package; scripts/install-deps.sh test "
                      "installs it)";
    BotTest::SetUp();
    char dir[] = "/tmp/e2e-prometheus-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }

  void TearDown() override {
    prometheus_.reset();
    BotTest::TearDown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static std::string which(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
      const std::string path = std::string(dir) + "/" + name;
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
  }

  // Prometheus on a free loopback port, scraping `target` every second.
  void start_prometheus(std::uint16_t target) {
    prometheus_port_ = free_port();
    std::ofstream(dir_ + "/prometheus.yml") << "global:\n"
                                               "  scrape_interval: 1s\n"
                                               "  evaluation_interval: 1s\n"
                                               "rule_files:\n"
                                               "  - "
                                            << BOT_SOURCE_DIR
                                            << "/deploy/attendance-bot.rules.yml\n"
                                               "scrape_configs:\n"
                                               "  - job_name: attendance-bot\n"
                                               "    static_configs:\n"
                                               "      - targets: ['127.0.0.1:"
                                            << target << "']\n";
    const std::string script = dir_ + "/run-prometheus";
    std::ofstream(script) << "#!/bin/sh\nexec " << prometheus_path_ << " --config.file=" << dir_
                          << "/prometheus.yml --storage.tsdb.path=" << dir_
                          << "/data --web.listen-address=127.0.0.1:" << prometheus_port_
                          << " --log.level=warn\n";
    ::chmod(script.c_str(), 0700);
    std::string error;
    prometheus_ = BotProcess::spawn(script, {{"HOME", dir_}}, error);
    ASSERT_TRUE(prometheus_) << error;
    ASSERT_TRUE(standin::FakeDiscord::wait_until(
        [&] {
          const auto ready = http_get(prometheus_port_, "/-/ready", 1s);
          return ready && ready->status == 200;
        },
        kPrometheusStart))
        << prometheus_->output();
  }

  // The value of a PromQL expression of one series, now; nothing when it has no result.
  std::optional<double> query(const std::string& expr) {
    const auto got = http_get(prometheus_port_, "/api/v1/query?query=" + percent_encoded(expr));
    if (!got || got->status != 200) return std::nullopt;
    const auto body = json::parse(got->body, nullptr, false);
    if (body.is_discarded() || body.value("status", "") != "success") return std::nullopt;
    const auto& result = body["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  // Waits until `expr` holds `pred`; its last value.
  std::optional<double> wait_query(const std::string& expr, const std::function<bool(double)>& pred) {
    std::optional<double> value;
    standin::FakeDiscord::wait_until(
        [&] {
          value = query(expr);
          return value && pred(*value);
        },
        kScraped);
    return value;
  }

  std::string prometheus_path_;
  std::string dir_;
  std::uint16_t prometheus_port_ = 0;
  std::unique_ptr<BotProcess> prometheus_;
};

TEST_F(PrometheusTest, ScrapesTheBotAndCountsItsClicksAndItsReconnect) {
  const std::uint16_t port = free_port();
  Env env = bot_env();
  env["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(port);
  ASSERT_NO_FATAL_FAILURE(start(env));
  ASSERT_TRUE(bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline)) << bot_->output();
  ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline));
  ASSERT_NO_FATAL_FAILURE(start_prometheus(port));
  EXPECT_EQ(wait_query(R"(up{job="attendance-bot"})", [](double v) { return v == 1; }), 1);

  // A poll and clicks on it, then the connection dropped under the session and resumed.
  constexpr int kClicks = 25;
  discord_->dispatch("INTERACTION_CREATE",
                     standin::command_interaction("100", "tok-100", "schedule", "Friday", standin::Member{}));
  const auto posted = wait_callback("100");
  ASSERT_TRUE(posted) << bot_->output();
  const auto message_id = discord_->answer_message_id("100");
  ASSERT_TRUE(message_id);
  std::vector<json> clicks;
  std::vector<std::string> ids;
  for (int i = 0; i < kClicks; ++i) {
    ids.push_back(standin::snowflake_now(static_cast<std::uint64_t>(i)));
    clicks.push_back(standin::component_interaction(
        ids.back(), "tok-" + ids.back(), i % 3 == 0 ? "noattend" : "attend", *message_id,
        posted->body["data"].value("content", ""),
        standin::Member{std::to_string(800000000000000000ULL + static_cast<unsigned>(i)),
                        "m" + std::to_string(i), "M"}));
  }
  discord_->dispatch_batch("INTERACTION_CREATE", std::move(clicks));
  for (const auto& id : ids) ASSERT_TRUE(wait_callback(id)) << id << "\n" << bot_->output();
  const int answered = kClicks + 1;

  discord_->drop_gateway();
  ASSERT_TRUE(standin::FakeDiscord::wait_until(
      [&] { return discord_->gateway_connections() == 2 && discord_->session_ready(); }, kEventDeadline))
      << bot_->output();

  EXPECT_EQ(
      wait_query("sum(attendance_bot_interactions_received_total)", [&](double v) { return v == answered; }),
      answered);
  EXPECT_EQ(wait_query(R"(sum(attendance_bot_interactions_ended_total{outcome="answered"}))",
                       [&](double v) { return v == answered; }),
            answered)
      << "every answered click counted as answered";
  EXPECT_EQ(wait_query(R"(sum(attendance_bot_interactions_ended_total{outcome!="answered"}))",
                       [](double v) { return v == 0; }),
            0);
  EXPECT_GE(
      wait_query("sum(attendance_bot_gateway_reconnects_total)", [](double v) { return v >= 1; }).value_or(0),
      1)
      << "the dropped connection counted";
  EXPECT_EQ(wait_query(R"(up{job="attendance-bot"})", [](double v) { return v == 1; }), 1);

  // The shipped rules loaded and evaluated without error.
  const auto rules = http_get(prometheus_port_, "/api/v1/rules");
  ASSERT_TRUE(rules);
  const auto body = json::parse(rules->body, nullptr, false);
  ASSERT_FALSE(body.is_discarded());
  int healthy = 0;
  for (const auto& group : body["data"]["groups"])
    for (const auto& rule : group["rules"])
      healthy += rule.value("health", "") == "ok" || rule.value("health", "") == "unknown";
  EXPECT_EQ(healthy, 6) << rules->body;
}

}  // namespace
}  // namespace e2e::prometheus_server
