// A responder for the listener tests that keeps what would have been sent, and lets the test
// complete each response when it wants, as the client does later on its delivery thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discord/model.h"
#include "error.h"

namespace polltest {

struct Recorder {
  // The wire body of every response, the interaction whose responder sent it, and its
  // completion (empty once run).
  std::vector<nlohmann::json> sent;
  std::vector<discord::Snowflake> via;
  std::vector<discord::ResponseDone> dones;
  // The same for every edit of an interaction's message.
  struct Edit {
    discord::Snowflake via;
    std::string content;
    discord::ResponseDone done;
  };
  std::vector<Edit> edits;

  // A responder of the interaction `interaction`.
  discord::Responder responder(discord::Snowflake interaction = 0) {
    return [this, interaction](discord::ResponseType type, const discord::MessageData& data,
                               discord::ResponseDone done) {
      sent.push_back(discord::interaction_response(type, data));
      via.push_back(interaction);
      dones.push_back(std::move(done));
    };
  }

  // An editor of the interaction `interaction`.
  discord::Editor editor(discord::Snowflake interaction = 0) {
    return [this, interaction](const discord::MessageData& data, discord::ResponseDone done) {
      edits.push_back(Edit{interaction, data.content.value_or(""), std::move(done)});
    };
  }

  // Runs the completion of edit `i` (once) with `outcome`.
  void complete_edit(std::size_t i, const discord::AnswerResult& outcome) {
    discord::ResponseDone done = std::move(edits.at(i).done);
    edits.at(i).done = nullptr;
    if (done) done(outcome);
  }

  // An answer Discord applied, or one written whose outcome is unknown (`failed`).
  static discord::AnswerResult result_of(const bot::Status& failed) {
    if (!failed) return discord::AnswerResult{discord::AnswerOutcome::applied, true, 204, 0, {}};
    return discord::AnswerResult{discord::AnswerOutcome::unknown, true, 0, 0, failed->text};
  }

  // Runs the completion of response `i` (once) with `outcome`.
  void complete(std::size_t i, const discord::AnswerResult& outcome) {
    discord::ResponseDone done = std::move(dones.at(i));
    dones.at(i) = nullptr;
    if (done) done(outcome);
  }
  void complete(std::size_t i, const bot::Status& failed = std::nullopt) { complete(i, result_of(failed)); }

  // Completes, in order, every response not yet completed, those it causes included.
  void complete_all(const bot::Status& outcome = std::nullopt) {
    for (std::size_t i = 0; i < dones.size(); ++i) complete(i, outcome);
  }

  std::size_t pending() const {
    std::size_t n = 0;
    for (const auto& done : dones) {
      if (done) ++n;
    }
    return n;
  }
};

}  // namespace polltest
