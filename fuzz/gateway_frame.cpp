// One received gateway frame, as the session handles it: optionally inflated, decoded as a
// gateway payload, and for INTERACTION_CREATE parsed into an interaction event. Any input must
// give an event or a clean error: no crash, no exception, no unbounded output.
//
// The first byte picks the path for the rest:
//   0 a text frame (JSON as is)
//   1 a binary frame (the bytes as a zlib stream, usually corrupt)
//   2 the rest compressed here first, so the inflater must give it back byte for byte
//   3 the rest as the "d" of an INTERACTION_CREATE, straight into parse_interaction
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "discord/inflate.h"
#include "discord/payloads.h"

namespace {

// Far above any frame the fuzzer makes (libFuzzer's default -max_len is 4096 bytes), small
// enough that a zlib bomb hits the bound quickly.
constexpr std::size_t kMaxInflated = 1u << 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check_error(const bot::Error& e) {
  if (e.text.empty()) fail("an error without text");
}

template <class Event>
void check_event(const Event& event) {
  // The parser only reads; the client attaches the responder afterwards.
  if (event.responder) fail("a parsed event already carries a responder");
  const bot::Status sent = event.respond(discord::ResponseType::update_message, discord::MessageData{});
  if (!sent) fail("respond without a responder reported success");
}

void parse(const nlohmann::json& d) {
  const bot::Result<discord::InteractionEvent> event = discord::parse_interaction(d);
  if (!event) {
    check_error(event.error());
    return;
  }
  std::visit(
      [](const auto& e) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) check_event(e);
      },
      event.value());
}

void decode(std::string_view frame) {
  bot::Result<discord::GatewayPayload> payload = discord::decode_payload(frame);
  if (!payload) {
    check_error(payload.error());
    return;
  }
  if (payload->op == static_cast<int>(discord::Opcode::dispatch) && payload->t == "INTERACTION_CREATE") {
    parse(payload->d);
  }
}

// Inflates twice with the same inflater: a frame must not leave state behind that changes how
// the next one is read, whether the first succeeded or failed.
void inflate_and_decode(discord::Inflater& inflater, std::string_view compressed,
                        const std::string* original) {
  std::string first;
  const bot::Status s1 = inflater.inflate(compressed, kMaxInflated, first);
  if (s1) check_error(*s1);
  if (!s1 && first.size() > kMaxInflated) fail("inflated output exceeds the bound");
  if (original != nullptr && original->size() <= kMaxInflated) {
    if (s1) fail("inflating a well-formed zlib stream failed");
    if (first != *original) fail("inflated bytes differ from what was compressed");
  }

  std::string second;
  const bot::Status s2 = inflater.inflate(compressed, kMaxInflated, second);
  if (s1.has_value() != s2.has_value()) fail("the same frame inflated once and failed once");
  if (!s1 && first != second) fail("the same frame inflated to different bytes");
  if (!s1) decode(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] % 4u;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  switch (mode) {
    case 0:
      decode(rest);
      break;
    case 1: {
      discord::Inflater inflater;
      inflate_and_decode(inflater, rest, nullptr);
      break;
    }
    case 2: {
      uLongf bound = compressBound(static_cast<uLong>(rest.size()));
      std::string compressed(bound, '\0');
      if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &bound,
                    reinterpret_cast<const Bytef*>(rest.data()), static_cast<uLong>(rest.size()),
                    Z_BEST_SPEED) != Z_OK) {
        fail("zlib could not compress the input");
      }
      compressed.resize(bound);
      const std::string original(rest);
      discord::Inflater inflater;
      inflate_and_decode(inflater, compressed, &original);
      break;
    }
    default: {
      const nlohmann::json d = nlohmann::json::parse(rest, nullptr, /*allow_exceptions=*/false);
      if (!d.is_discarded()) parse(d);
      break;
    }
  }
  return 0;
}
