// discord-demo: the bot binary against the local Discord stand-in over TLS, playing one short
// poll (a `schedule`, clicks by three members, one switch of lists) and printing the poll after
// each step. The stand-in also sends what Discord sends a bot in a guild (GUILD_CREATE, the
// poll's MESSAGE_CREATE, a MESSAGE_UPDATE per edit, another member's message), which the bot
// skips. Needs no Discord application and no network beyond 127.0.0.1.
//   usage: discord-demo path/to/attendance-bot
// Exits 0 when every step was answered as expected, 1 when anything did not arrive in time or
// the bot did not end with status 0 on SIGTERM.
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "e2e/bot_process.h"
#include "support/standin.h"

namespace {

using namespace std::chrono_literals;

// Start-up against the stand-in takes well under a second; the rest is for a slow machine.
constexpr std::chrono::milliseconds kStartDeadline = 20s;
// One interaction round trip on loopback.
constexpr std::chrono::milliseconds kStepDeadline = 5s;
// The bot ends at once on SIGTERM; this only bounds a hang.
constexpr std::chrono::milliseconds kExitDeadline = 5s;

// The message id clicks refer to when the poll's MESSAGE_CREATE was not seen.
constexpr const char* kPollMessageId = "1185000000000000001";

std::mutex g_print_mu;

void print(const std::string& text) {
  std::lock_guard lock(g_print_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The poll as Discord would show it: the text, then the row of buttons.
void show_poll(const std::string& content) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t nl = content.find('\n'); nl != std::string::npos; nl = content.find('\n', start)) {
    out += "    | " + content.substr(start, nl - start) + "\n";
    start = nl + 1;
  }
  out += "    | [I will attend] [I will not attend]\n\n";
  print(out);
}

std::optional<standin::Callback> wait_callback(const standin::FakeDiscord& discord, const std::string& id) {
  std::optional<standin::Callback> found;
  standin::FakeDiscord::wait_until(
      [&] {
        for (auto& callback : discord.callbacks()) {
          if (callback.interaction_id == id) found = callback;
        }
        return found.has_value();
      },
      kStepDeadline);
  return found;
}

struct Click {
  standin::Member user;
  std::string custom_id;
};

int run(const std::string& bot_binary, const std::string& pki_dir) {
  const standin::TestPki pki = standin::TestPki::generate(pki_dir);
  const std::string token = standin::token_for(standin::kApplicationId);
  standin::Options options;
  options.tls = true;
  options.cert_file = pki.cert_file;
  options.key_file = pki.key_file;
  options.token = token;
  standin::FakeDiscord discord(options);
  // The id Discord gave the posted poll, from its MESSAGE_CREATE, so that clicks name it.
  std::mutex posted_mu;
  std::string posted_id;
  discord.set_dispatch_observer(
      [&](std::int64_t, const std::string& frame, std::chrono::steady_clock::time_point) {
        const auto j = nlohmann::json::parse(frame, nullptr, false);
        if (j.is_discarded() || j.value("t", "") != "MESSAGE_CREATE") return;
        const auto& d = j["d"];
        if (!d.contains("author") || !d["author"].value("bot", false)) return;
        std::lock_guard lock(posted_mu);
        posted_id = d.value("id", "");
      });

  print("== starting the bot against a local Discord stand-in at " + discord.api_url() + " ==\n");
  e2e::Env env = {{"DISCORD_TOKEN", token},
                  {"DISCORD_GUILD_ID", standin::kGuildId},
                  {"DISCORD_API_URL", discord.api_url()},
                  {"SSL_CERT_FILE", pki.ca_file}};
  e2e::pass_sanitizer_options(env);
  std::string error;
  auto bot = e2e::BotProcess::spawn(bot_binary, env, error,
                                    [](const std::string& line) { print("bot | " + line + "\n"); });
  if (!bot) {
    print("demo: " + error + "\n");
    return 1;
  }
  if (!bot->wait_for_log("INFO", "bot startet successfully", kStartDeadline) ||
      !standin::FakeDiscord::wait_until([&] { return discord.session_ready(); }, kStartDeadline)) {
    print("demo: the bot did not start within " + std::to_string(kStartDeadline.count()) + " ms\n");
    return 1;
  }

  print("\n== mason uses /schedule date: Friday 8pm ==\n");
  discord.dispatch("INTERACTION_CREATE",
                   standin::command_interaction("9001", "demo-9001", "schedule", "Friday 8pm",
                                                {"53908232506183680", "mason", "Mason"}));
  auto posted = wait_callback(discord, "9001");
  if (!posted || posted->body.value("type", 0) != 4) {
    print("demo: the schedule command was not answered with a poll\n");
    return 1;
  }
  std::string content = posted->body["data"].value("content", "");
  show_poll(content);
  std::string message_id = kPollMessageId;
  standin::FakeDiscord::wait_until(
      [&] {
        std::lock_guard lock(posted_mu);
        if (!posted_id.empty()) message_id = posted_id;
        return !posted_id.empty();
      },
      kStepDeadline);
  print("== Discord posts it as message " + message_id + "; nelly chats in the channel ==\n\n");
  discord.dispatch_member_message();

  const std::vector<Click> script = {
      {{"80351110224678912", "anna", "Anna"}, "attend"},
      {{"80351110224678913", "ben", "Ben"}, "attend"},
      {{"80351110224678914", "cleo", "Cleo"}, "noattend"},
      {{"80351110224678912", "anna", "Anna"}, "noattend"},
  };
  int id = 9100;
  for (const auto& click : script) {
    const std::string interaction = std::to_string(++id);
    const char* label = click.custom_id == "attend" ? "I will attend" : "I will not attend";
    print("== " + click.user.username + " clicks \"" + label + "\" ==\n");
    discord.dispatch("INTERACTION_CREATE",
                     standin::component_interaction(interaction, "demo-" + interaction, click.custom_id,
                                                    message_id, content, click.user));
    auto updated = wait_callback(discord, interaction);
    if (!updated || updated->body.value("type", 0) != 7) {
      print("demo: the click was not answered with an update\n");
      return 1;
    }
    content = updated->body["data"].value("content", "");
    show_poll(content);
  }

  print("== stopping the bot with SIGTERM ==\n");
  if (!bot->wait_until_catches({SIGTERM}, kStepDeadline)) {
    print("demo: the bot does not handle SIGTERM\n");
    return 1;
  }
  bot->send_signal(SIGTERM);
  const auto status = bot->wait_exit(kExitDeadline);
  if (!status) {
    print("demo: the bot did not end within " + std::to_string(kExitDeadline.count()) + " ms\n");
    return 1;
  }
  print("bot " + e2e::BotProcess::describe_status(*status) + "\n");
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: discord-demo path/to/attendance-bot\n");
    return 64;
  }
  char dir[] = "/tmp/discord-demo-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int rc = 1;
  try {
    rc = run(argv[1], dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo: %s\n", e.what());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
