// Fixture of the end-to-end tests: the stand-in in this process over TLS with a throwaway PKI,
// the built bot binary (BOT_BINARY) as a child that trusts that PKI through SSL_CERT_FILE.
// E2E_BOT_BINARY in the environment names another binary to test the same way (the packaged one,
// unpacked by scripts/check-deb.sh).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/bot_process.h"
#include "support/standin.h"

#ifndef BOT_BINARY
#error "BOT_BINARY must name the built attendance-bot executable"
#endif

namespace e2e {

// The binary under test: E2E_BOT_BINARY when set, else the one this tree built.
inline std::string bot_binary() {
  const char* other = std::getenv("E2E_BOT_BINARY");
  return other && *other ? std::string(other) : std::string(BOT_BINARY);
}

// Start-up against the local stand-in takes well under a second; the margin is for the
// sanitizer trees and a loaded machine.
inline constexpr std::chrono::milliseconds kStartDeadline = 15s;
// The bot ends at once on a signal or a fatal error; this only bounds a hang.
inline constexpr std::chrono::milliseconds kExitDeadline = 5s;
// One interaction: a gateway frame in, one REST callback out, all on loopback.
inline constexpr std::chrono::milliseconds kEventDeadline = 5s;

// The five INFO records of a clean start, in their order.
inline const std::vector<std::string> kStartupMessages = {"getting config", "defining intents",
                                                          "writing Slash commands", "starting bot",
                                                          "bot startet successfully"};

class BotTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/e2e-pki-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    pki_ = new standin::TestPki(standin::TestPki::generate(dir));
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(pki_->dir, ec);
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override { fresh_standin(); }

  // A new stand-in with nothing recorded and nothing queued, asking for heartbeats at `heartbeat`.
  void fresh_standin(std::chrono::milliseconds heartbeat = standin::Options{}.heartbeat_interval) {
    discord_.reset();
    standin::Options options;
    options.tls = true;
    options.cert_file = pki_->cert_file;
    options.key_file = pki_->key_file;
    options.token = token_;
    options.heartbeat_interval = heartbeat;
    discord_ = std::make_unique<standin::FakeDiscord>(options);
  }

  // The child first, while the stand-in it talks to still exists.
  void TearDown() override { bot_.reset(); }

  // What an operator sets, pointed at the stand-in.
  Env bot_env() const {
    Env env = {{"DISCORD_TOKEN", token_},
               {"DISCORD_GUILD_ID", standin::kGuildId},
               {"DISCORD_API_URL", discord_->api_url()},
               {"SSL_CERT_FILE", pki_->ca_file}};
    for (const auto& [name, value] : extra_env_) env[name] = value;
    pass_sanitizer_options(env);
    return env;
  }

  void start(const Env& env) {
    std::string error;
    bot_ = BotProcess::spawn(bot_binary(), env, error);
    ASSERT_TRUE(bot_) << error;
  }

  // Starts with bot_env() and waits for the success record.
  void start_and_wait_ready() {
    ASSERT_NO_FATAL_FAILURE(start(bot_env()));
    ASSERT_TRUE(bot_->wait_for_log("INFO", "bot startet successfully", kStartDeadline)) << bot_->output();
    ASSERT_TRUE(standin::FakeDiscord::wait_until([&] { return discord_->session_ready(); }, kStartDeadline))
        << bot_->output();
  }

  // "LEVEL text" for each log record, and the raw text for any other line.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& line : bot_->lines()) {
      const auto log = parse_log_line(line);
      out.push_back(log ? log->level + " " + log->text : line);
    }
    return out;
  }

  // The callback answering this interaction, once it arrives.
  std::optional<standin::Callback> wait_callback(const std::string& interaction_id,
                                                 std::chrono::milliseconds timeout = kEventDeadline) const {
    std::optional<standin::Callback> found;
    standin::FakeDiscord::wait_until(
        [&] {
          found = callback_for(interaction_id);
          return found.has_value();
        },
        timeout);
    return found;
  }

  std::optional<standin::Callback> callback_for(const std::string& interaction_id) const {
    for (auto& callback : discord_->callbacks()) {
      if (callback.interaction_id == interaction_id) return callback;
    }
    return std::nullopt;
  }

  static inline standin::TestPki* pki_ = nullptr;
  const std::string token_ = standin::token_for(standin::kApplicationId);
  std::unique_ptr<standin::FakeDiscord> discord_;
  std::unique_ptr<BotProcess> bot_;
  // Set before start: more variables for bot_env() (e.g. a proxy), replacing any of the same name.
  Env extra_env_;
};

}  // namespace e2e
