// A responder for the listener tests that keeps what would have been sent.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "error.h"
#include "discord/model.h"

namespace polltest {

// Records the wire body of every response and answers with `result`.
struct Recorder {
  std::vector<nlohmann::json> sent;
  bot::Status result;

  discord::Responder responder() {
    return [this](discord::ResponseType type, const discord::MessageData& data) {
      sent.push_back(discord::interaction_response(type, data));
      return result;
    };
  }
};

}  // namespace polltest
