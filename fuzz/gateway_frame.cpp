// One received gateway frame, as the session handles it: optionally inflated and decoded into a
// typed gateway message (an INTERACTION_CREATE into its interaction event). Any input must give
// a message or a clean error: no crash, no exception, no unbounded output. The decoder's own
// validating pass must agree with simdjson on what is JSON at all.
//
// The first byte picks the path for the rest:
//   0 a text frame (JSON as is)
//   1 a binary frame (the bytes as a zlib stream, usually corrupt)
//   2 the rest compressed here first, so the inflater must give it back byte for byte
//   3 the rest as the "d" of an INTERACTION_CREATE frame
//   4 the rest as a text frame and again padded past the size decoded in one simdjson pass:
//     the decoder's two paths must agree
#include <zlib.h>

#include <simdjson.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
// Above the frame size payloads.cpp decodes in one simdjson pass (256 KiB).
constexpr std::size_t kPastOnePass = 300u << 10;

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
  bool completed = false;
  event.respond(discord::ResponseType::update_message, discord::MessageData{}, [&](const discord::AnswerResult& sent) {
    completed = true;
    if (sent.applied()) fail("respond without a responder reported success");
  });
  if (!completed) fail("respond without a responder did not complete");
}

void check_interaction(const bot::Result<discord::InteractionEvent>& event) {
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

// Whether simdjson takes the text as JSON: the decoder must refuse anything it refuses.
bool simdjson_accepts(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  return parser.parse(text.data(), text.size()).get(doc) == simdjson::SUCCESS;
}

void decode(std::string_view frame) {
  const bot::Result<discord::GatewayMessage> message = discord::decode_payload(frame);
  if (!message) {
    check_error(message.error());
    if (message.error().text == "payload is not valid JSON" && simdjson_accepts(frame))
      fail("valid JSON refused as invalid");
    return;
  }
  if (!simdjson_accepts(frame)) fail("invalid JSON decoded");
  if (const auto* dispatch = std::get_if<discord::Dispatch>(&message.value())) {
    if (dispatch->name == "INTERACTION_CREATE") {
      const auto* create = std::get_if<discord::InteractionCreate>(&dispatch->data);
      if (create == nullptr) fail("INTERACTION_CREATE not decoded as an interaction");
      check_interaction(create->event);
    }
    if (const auto* ready = std::get_if<discord::Ready>(&dispatch->data); ready && ready->session_id.empty())
      fail("READY without a session id");
  }
  if (const auto* hello = std::get_if<discord::Hello>(&message.value());
      hello && (hello->heartbeat_interval.count() <= 0 || hello->heartbeat_interval > std::chrono::hours(1)))
    fail("Hello with an interval out of range");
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
  const unsigned mode = data[0] % 5u;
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
    case 4: {
      const auto small = discord::decode_payload(rest);
      std::string padded(rest);
      padded.append(kPastOnePass, ' ');
      const auto large = discord::decode_payload(padded);
      if (small.ok() != large.ok()) fail("large and small frames decoded differently");
      if (!small.ok() && small.error().text != large.error().text)
        fail("large and small frames failed differently");
      if (small.ok() && small.value().index() != large.value().index()) fail("large and small frames differ");
      break;
    }
    default: {
      std::string frame = R"({"op":0,"s":1,"t":"INTERACTION_CREATE","d":)";
      frame.append(rest);
      frame += '}';
      decode(frame);
      break;
    }
  }
  return 0;
}
