// Gateway payloads: decoding of what Discord sends into typed values, the exact shape of what
// the client sends, INTERACTION_CREATE frames shaped like Discord's own examples, and the memory
// an ignored large dispatch may cost.
#include "discord/payloads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "support/standin.h"

// ---- live heap bytes, counted while a test asks for it ----
//
// Every operator new of the program goes through here; the count runs only between
// HeapWatch's construction and destruction.
namespace {

// Bytes put in front of each block: its size at offset 0 and its counted flag right after. Using
// the strictest fundamental alignment keeps the pointer handed out as aligned as malloc's own. It
// must stay at least sizeof(std::size_t) + 1; with an alignment of 16 and an 8-byte size, the flag
// sits at offset 8 and bytes 9 to 15 are unused.
constexpr std::size_t kHeader = alignof(std::max_align_t);
// Read once for each allocation and then stored in that block's header, so switching it doesn't
// change how a block already handed out is accounted for.
std::atomic<bool> g_counting{false};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

// Returns the address kHeader bytes past malloc's, or null on failure, so each operator new can
// choose between throwing and returning null. A request for 100 bytes with a 16-byte header takes
// 116 from malloc but adds 100 to g_live; a request for 0 still asks malloc for the header.
void* counted_alloc(std::size_t n) {
  auto* base = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (base == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(base) = n;
  *reinterpret_cast<bool*>(base + sizeof(std::size_t)) = g_counting.load(std::memory_order_relaxed);
  // Tests the stored flag and doesn't load g_counting again: another thread could switch it in
  // between, and the free would then disagree with what was added here.
  if (*reinterpret_cast<bool*>(base + sizeof(std::size_t))) {
    // fetch_add returns the value before the addition, so n is added once more to get the new
    // total.
    const long long live = g_live.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
    long long peak = g_peak.load();
    // A failed exchange loads the current g_peak into peak, so the loop retries with fresh data
    // and stops once a peak at least as high as live is recorded.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return base + kHeader;
}

// Undoes counted_alloc: steps back to the header, settles the count and frees malloc's own
// address. The pointer must have come from counted_alloc, since any other has no header in front
// of it.
void counted_free(void* p) {
  if (p == nullptr) return;
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  // The flag tells whether this block was added. A block from before the watch that is freed
  // during it must not pull g_live down, while one allocated during the watch is subtracted
  // whenever it is freed.
  if (*reinterpret_cast<bool*>(base + sizeof(std::size_t)))
    g_live.fetch_sub(static_cast<long long>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}

// The high-water mark of heap bytes allocated while it lives and not yet freed.
class HeapWatch {
 public:
  // Both totals are cleared before counting starts, so that no counted allocation is wiped. They
  // are global, so two watches must not overlap, and allocations made by other threads during the
  // watch count as well.
  HeapWatch() {
    g_live = 0;
    g_peak = 0;
    g_counting = true;
  }
  // New blocks are no longer counted from here on. A test has to copy peak() out while the watch
  // still exists.
  ~HeapWatch() { g_counting = false; }
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;
  long long peak() const { return g_peak.load(); }
};

}  // namespace

// The replacements below belong together: a pointer from these forms of new is shifted by kHeader,
// so a matching delete that went straight to free would pass an address malloc never returned.
void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
// The nothrow forms hand a failed allocation on as null, where the forms above throw
// std::bad_alloc.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The size argument can be ignored because the block's header already holds it.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

using discord::ApplicationCommandEvent;
using discord::decode_payload;
using discord::Dispatch;
using discord::GatewayMessage;
using discord::InteractionCreate;
using discord::InteractionEvent;
using discord::MessageComponentEvent;
using nlohmann::json;

// A decoded message in a few words, so that a table can state what each frame must become.
std::string summary(const GatewayMessage& m) {
  // std::visit needs an overload for each alternative of GatewayMessage, so a new alternative has
  // to be given its wording here before the tests compile.
  struct Visitor {
    std::string operator()(const discord::Hello& h) const {
      return "hello " + std::to_string(h.heartbeat_interval.count());
    }
    std::string operator()(const discord::HeartbeatAck&) const { return "ack"; }
    std::string operator()(const discord::HeartbeatRequest&) const { return "beat"; }
    std::string operator()(const discord::Reconnect&) const { return "reconnect"; }
    std::string operator()(const discord::InvalidSession& i) const {
      return std::string("invalid ") + (i.resumable ? "resumable" : "final");
    }
    std::string operator()(const discord::UnknownOpcode& u) const { return "op " + std::to_string(u.op); }
    // The sequence number is optional and prints as "null" when absent. The last words show which
    // typed value the decoder chose, which the event name alone would not prove: a READY gives
    // "dispatch s=1 READY ready abc -", where "-" stands for a missing resume URL.
    std::string operator()(const Dispatch& d) const {
      std::string out = "dispatch s=" + (d.seq ? std::to_string(*d.seq) : std::string("null")) + " " + d.name;
      if (const auto* ready = std::get_if<discord::Ready>(&d.data)) {
        out += " ready " + ready->session_id + " " + ready->resume_gateway_url.value_or("-");
      } else if (std::holds_alternative<discord::Resumed>(d.data)) {
        out += " resumed";
      } else if (std::holds_alternative<InteractionCreate>(d.data)) {
        out += " interaction";
      } else {
        // Reached by events the decoder gives no typed value that is named above, such as
        // MESSAGE_CREATE in the table below.
        out += " other";
      }
      return out;
    }
  };
  return std::visit(Visitor{}, m);
}

// Trailing blanks that push a frame past the size the decoder handles in one simdjson pass.
const std::string kLargePadding(300u << 10, ' ');

TEST(DecodePayload, AcceptsWellFormedPayloads) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"op":10,"d":{"heartbeat_interval":41250},"s":null,"t":null})", "hello 41250"},
      {R"({"op":10,"d":{"heartbeat_interval":41250.0}})", "hello 41250"},  // some gateways write floats
      {R"({"op":10,"d":{"heartbeat_interval":3600000}})", "hello 3600000"},
      {R"( {"d":{"heartbeat_interval":1},"op":10} )", "hello 1"},
      {R"({"op":0,"s":42,"t":"MESSAGE_CREATE","d":{"id":"1"}})", "dispatch s=42 MESSAGE_CREATE other"},
      {R"({"op":0,"s":null,"t":"X","d":[1,{"a":[true,false,null,-1.5e3]}]})", "dispatch s=null X other"},
      {R"({"op":0,"s":7,"t":"RESUMED","d":null})", "dispatch s=7 RESUMED resumed"},
      {R"({"op":0,"s":1,"t":"READY","d":{"session_id":"abc","resume_gateway_url":"wss://r.example"}})",
       "dispatch s=1 READY ready abc wss://r.example"},
      {R"({"op":0,"s":1,"t":"READY","d":{"session_id":"abc","resume_gateway_url":5}})",
       "dispatch s=1 READY ready abc -"},  // not text: as if left out
      {R"({"op":0,"s":3,"t":"INTERACTION_CREATE","d":{"type":1}})",
       "dispatch s=3 INTERACTION_CREATE interaction"},
      {R"({"op":0,"s":1,"t":"\u0052EADY","d":{"session_id":"x"}})", "dispatch s=1 READY ready x -"},
      {R"({"op":11})", "ack"},
      {R"({"op":1,"d":null})", "beat"},
      {R"({"op":7,"d":null})", "reconnect"},
      {R"({"op":9,"d":true})", "invalid resumable"},
      {R"({"op":9,"d":false})", "invalid final"},
      {R"({"op":9})", "invalid final"},  // missing d: not resumable
      {R"({"op":9,"d":null})", "invalid final"},
      {R"({"op":42,"d":{"x":1}})", "op 42"},  // unknown ops are left to the caller
      {R"({"op":0,"s":9223372036854775807,"t":"X","d":{}})", "dispatch s=9223372036854775807 X other"},
      // Repeated keys: the last one wins, as with any JSON parser that keeps one value per key.
      {R"({"op":1,"op":11})", "ack"},
      {R"({"op":0,"s":1,"s":2,"t":"A","t":"B","d":{}})", "dispatch s=2 B other"},
      {R"({"op":0,"s":1,"t":"READY","d":{"session_id":"a","session_id":"b"}})",
       "dispatch s=1 READY ready b -"},
      // Escapes and multi-byte text anywhere in an ignored event are fine.
      {"{\"op\":0,\"s\":5,\"t\":\"X\",\"d\":{\"k\\\"\":\"\\ud83d\\ude00 \xc3\xa9 \\\\ \\/ \\n\"}}",
       "dispatch s=5 X other"},
      // Numbers at the edges of what a JSON parser holds.
      {R"({"op":0,"s":1,"t":"X","d":[18446744073709551615,-9223372036854775808,1e-400,1.5e308,-0,0.0e0]})",
       "dispatch s=1 X other"},
  };
  for (const auto& c : cases) {
    auto p = decode_payload(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().text;
    EXPECT_EQ(summary(p.value()), c.expected) << c.text;
    // Large frames take another path through the decoder; it must agree.
    auto large = decode_payload(c.text + kLargePadding);
    // JSON allows trailing blanks, so the 300 << 10 = 307200 added bytes change the frame's size
    // and not its meaning.
    ASSERT_TRUE(large.ok()) << "large " << c.text << ": " << large.error().text;
    EXPECT_EQ(summary(large.value()), c.expected) << "large " << c.text;
  }
}

TEST(DecodePayload, RefusesMalformedPayloadsWithAnError) {
  // Several entries sit one step beyond a value the accepting test takes: interval 0 against 1,
  // 3600001 against 3600000, and sequence 9223372036854775808 against 9223372036854775807. The
  // later entries break the JSON inside d of an event named X, so they fail only if the decoder
  // checks content it has no use for.
  const std::vector<std::string> cases = {
      "",
      "{",
      "not json",
      R"({"op":0,"d":{}} trailing)",
      R"([1,2])",
      R"("op")",
      R"({"d":{}})",                                  // no op
      R"({"op":"10","d":{"heartbeat_interval":1}})",  // op as text
      R"({"op":10.5,"d":{"heartbeat_interval":1}})",  // op not an integer
      R"({"op":1e1})",
      R"({"op":4294967296})",  // beyond int
      R"({"op":null})",
      R"({"op":0,"s":"1","t":"X","d":{}})",  // s as text
      R"({"op":0,"s":1.5,"t":"X","d":{}})",
      R"({"op":0,"s":9223372036854775808,"t":"X","d":{}})",  // s beyond int64
      R"({"op":0,"s":1,"d":{}})",                            // dispatch without t
      R"({"op":0,"s":1,"t":null,"d":{}})",
      R"({"op":0,"s":1,"t":5,"d":{}})",
      R"({"op":0,"s":1,"t":"X"})",  // dispatch without d
      R"({"op":10})",               // hello without d
      R"({"op":10,"d":{}})",
      R"({"op":10,"d":{"heartbeat_interval":0}})",
      R"({"op":10,"d":{"heartbeat_interval":-5}})",
      R"({"op":10,"d":{"heartbeat_interval":"41250"}})",
      R"({"op":10,"d":{"heartbeat_interval":0.2}})",
      R"({"op":10,"d":{"heartbeat_interval":1e300}})",
      R"({"op":10,"d":{"heartbeat_interval":3600001}})",
      R"({"op":10,"d":[41250]})",
      R"({"op":9,"d":"yes"})",
      R"({"op":9,"d":1})",
      R"({"op":0,"s":1,"t":"READY","d":{}})",  // READY without session_id
      R"({"op":0,"s":1,"t":"READY","d":{"session_id":""}})",
      R"({"op":0,"s":1,"t":"READY","d":{"session_id":5}})",
      R"({"op":0,"s":1,"t":"READY","d":null})",
      "{\"op\":0,\"s\":1,\"t\":\"X\",\"d\":\"\xff\"}",  // invalid UTF-8
      // Broken JSON inside an event the client ignores still makes the frame bad.
      R"({"op":0,"s":1,"t":"X","d":{"a":[1,2}})",
      R"({"op":0,"s":1,"t":"X","d":{"a":01}})",
      R"({"op":0,"s":1,"t":"X","d":{"a":"\x"}})",
      R"({"op":0,"s":1,"t":"X","d":{"a":"\ud800"}})",                // a lone surrogate
      "{\"op\":0,\"s\":1,\"t\":\"X\",\"d\":{\"a\":\"tab\there\"}}",  // raw control character
      R"({"op":0,"s":1,"t":"X","d":{"a":tru}})",
      R"({"op":0,"s":1,"t":"X","d":{"a":1,}})",
      R"({"op":0,"s":1,"t":"X","d":{"a" 1}})",
      R"({"op":0,"s":1,"t":"X","d":{"a":-}})",
      R"({"op":0,"s":1,"t":"X","d":{"a":1.}})",
      R"({"op":0,"s":1,"t":"X","d":{"a":1e400}})",                 // beyond a double
      R"({"op":0,"s":1,"t":"X","d":{"a":18446744073709551616}})",  // beyond 64 bits
      R"({"op":0,"s":1,"t":"X","d":{"a":-9223372036854775809}})",
  };
  for (const auto& text : cases) {
    auto p = decode_payload(text);
    ASSERT_FALSE(p.ok()) << text << " gave " << summary(p.value());
    EXPECT_FALSE(p.error().text.empty()) << text;
    auto large = decode_payload(text + kLargePadding);
    ASSERT_FALSE(large.ok()) << "large " << text << " gave " << summary(large.value());
    // Both paths must give the same wording too, so the message an operator reads doesn't depend
    // on the size of the frame.
    EXPECT_EQ(large.error().text, p.error().text) << text;
  }
  // Three stages of refusal have their own text: a missing field in a typed event, valid JSON of
  // the wrong shape, and text that is no JSON at all.
  EXPECT_EQ(decode_payload(R"({"op":0,"s":1,"t":"READY","d":{}})").error().text, "READY has no session_id");
  EXPECT_EQ(decode_payload("[1]").error().text, "payload is not a JSON object");
  EXPECT_EQ(decode_payload("{").error().text, "payload is not valid JSON");
}

TEST(DecodePayload, NestingBeyondTheLimitIsRefusedNotACrash) {
  // Each of the 100000 opening brackets is closed again, so the frame is well formed and depth is
  // the only reason to refuse it. A parser that recursed once for each level without a limit could
  // run out of stack here.
  std::string deep = R"({"op":0,"s":1,"t":"X","d":)";
  deep += std::string(100000, '[');
  deep += std::string(100000, ']');
  deep += "}";
  EXPECT_FALSE(decode_payload(deep).ok());
}

TEST(OutboundPayloads, IdentifyHasExactlyTheDocumentedFields) {
  // The third initialiser is the client name, which must appear as both browser and device; os,
  // compress, large_threshold and shard are expected although the caller passes none of them.
  const std::string text = discord::identify_payload({"my.bot.token", 513, "attendance-bot"});
  const json expected = {
      {"op", 2},
      {"d",
       {{"token", "my.bot.token"},
        {"properties", {{"os", "linux"}, {"browser", "attendance-bot"}, {"device", "attendance-bot"}}},
        {"compress", true},
        {"large_threshold", 50},
        {"shard", {0, 1}},
        {"intents", 513}}},
  };
  // Comparing parsed trees ignores key order but still fails on a field that is added, missing or
  // of another type.
  EXPECT_EQ(json::parse(text), expected);
  // Other intents are passed as given.
  EXPECT_EQ(json::parse(discord::identify_payload({"t", 1, "c"}))["d"]["intents"], 1);
}

TEST(OutboundPayloads, NeverThrowOnInvalidUtf8) {
  std::string text;
  // The bytes 0xff and 0xfe can't occur in UTF-8, and nlohmann's dump() throws on such text by
  // default. The test asks only for acceptable JSON afterwards, so it doesn't fix what the bad
  // bytes turn into.
  EXPECT_NO_THROW(text = discord::identify_payload({"bad\xff token", 513, "name\xfe"}));
  EXPECT_TRUE(json::accept(text));
  EXPECT_NO_THROW(text = discord::resume_payload("bad\xff", "sess\xfe", 1));
  EXPECT_TRUE(json::accept(text));
}

TEST(OutboundPayloads, ResumeAndHeartbeat) {
  // The parentheses around json{...} are needed: the preprocessor doesn't treat braces as
  // grouping, so the commas inside would split the macro's arguments.
  EXPECT_EQ(json::parse(discord::resume_payload("tok", "abc123", 1337)),
            (json{{"op", 6}, {"d", {{"token", "tok"}, {"session_id", "abc123"}, {"seq", 1337}}}}));
  // With no sequence yet, seq must be present as null and not left out; the heartbeat below
  // follows the same rule for d.
  EXPECT_EQ(json::parse(discord::resume_payload("tok", "abc123", std::nullopt)),
            (json{{"op", 6}, {"d", {{"token", "tok"}, {"session_id", "abc123"}, {"seq", nullptr}}}}));
  EXPECT_EQ(json::parse(discord::heartbeat_payload(251)), (json{{"op", 1}, {"d", 251}}));
  EXPECT_EQ(json::parse(discord::heartbeat_payload(std::nullopt)), (json{{"op", 1}, {"d", nullptr}}));
}

// ---- INTERACTION_CREATE ----

const standin::Member kUser{"53908232506183680", "mason", "Mason"};

// The interaction decoded from a whole INTERACTION_CREATE frame carrying `d` as sequence 3. The
// frame itself always decodes: a bad interaction is still a dispatch that counts.
bot::Result<InteractionEvent> interaction(const json& d) {
  // The tree is written out as text and decoded again, so each test runs through decode_payload as
  // a received frame would.
  const json frame = {{"t", "INTERACTION_CREATE"}, {"s", 3}, {"op", 0}, {"d", d}};
  auto p = decode_payload(frame.dump());
  // The helper's own failures start with "frame refused" or "not ", which lets the table of bad
  // fields below tell them from errors the decoder reports about the interaction.
  if (!p) return bot::Error{"frame refused: " + p.error().text};
  const auto* dispatch = std::get_if<Dispatch>(&p.value());
  // Comparing an empty optional with 3 counts as unequal, so a lost sequence number also ends up
  // here.
  if (dispatch == nullptr || dispatch->seq != 3 || dispatch->name != "INTERACTION_CREATE")
    return bot::Error{"not the dispatch: " + summary(p.value())};
  const auto* create = std::get_if<InteractionCreate>(&dispatch->data);
  if (create == nullptr) return bot::Error{"not an interaction: " + summary(p.value())};
  // The event is itself a Result, so an error about the interaction is passed to the test
  // unchanged.
  return create->event;
}

TEST(Interaction, GuildCommand) {
  // The permissions are 2^17 + 8 = 131080, two separate bits, so a decoder that dropped either one
  // would be noticed.
  const json d = standin::command_interaction("1234567890123456789", "tok-1", "schedule", "2024-05-01", kUser,
                                              /*in_guild=*/true, /*permissions=*/(1ULL << 17) | 8);
  auto parsed = interaction(d);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const auto* event = std::get_if<ApplicationCommandEvent>(&parsed.value());
  ASSERT_NE(event, nullptr);
  // This id lies above 2^53 = 9007199254740992, so passing it through a double would change its
  // last digits.
  EXPECT_EQ(event->id, 1234567890123456789ULL);
  EXPECT_EQ(event->token, "tok-1");
  EXPECT_EQ(event->user.id, 53908232506183680ULL);
  EXPECT_EQ(event->user.username, "mason");  // the username, not global_name or nick
  EXPECT_EQ(event->member_permissions, (1ULL << 17) | 8);
  EXPECT_EQ(event->data.kind, discord::CommandType::chat_input);
  EXPECT_EQ(event->data.name, "schedule");
  ASSERT_EQ(event->data.options.size(), 1u);
  EXPECT_EQ(event->data.options[0].name, "date");
  EXPECT_EQ(event->data.options[0].type, discord::OptionType::string);
  EXPECT_EQ(event->data.options[0].string_value, "2024-05-01");
  // Decoding a frame leaves the responder unset; it tests false until other code fills it in.
  EXPECT_FALSE(event->responder);
}

TEST(Interaction, DirectMessageCommandTakesTheTopLevelUser) {
  const json d =
      standin::command_interaction("77", "tok", "schedule", std::nullopt, kUser, /*in_guild=*/false);
  auto parsed = interaction(d);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  // std::get throws if the event is of another kind, which fails the test just as a null check
  // after get_if would.
  const auto& event = std::get<ApplicationCommandEvent>(parsed.value());
  EXPECT_EQ(event.user.username, "mason");
  // Without a member there are no permissions to report, and that must stay distinct from 0, which
  // the guild button click below expects for a member with no permission bits.
  EXPECT_FALSE(event.member_permissions.has_value());
  EXPECT_TRUE(event.data.options.empty());
}

TEST(Interaction, CommandKindsAndNonStringOptions) {
  json d = standin::command_interaction("1", "tok", "schedule", std::nullopt, kUser);
  d["data"].erase("type");  // missing means chat input
  auto parsed = interaction(d);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_EQ(std::get<ApplicationCommandEvent>(parsed.value()).data.kind, discord::CommandType::chat_input);

  d["data"]["type"] = 3;
  d["data"]["options"] = json::array(
      {{{"name", "count"}, {"type", 4}, {"value", 12}}, {{"name", "flag"}, {"type", 5}, {"value", true}}});
  parsed = interaction(d);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const auto& event = std::get<ApplicationCommandEvent>(parsed.value());
  EXPECT_EQ(event.data.kind, discord::CommandType::message);
  ASSERT_EQ(event.data.options.size(), 2u);
  EXPECT_EQ(event.data.options[0].type, discord::OptionType::integer);
  // The value of a non-string option is not turned into text: 12 gives an empty string_value and
  // not "12", and the option itself is still kept with its name and type.
  EXPECT_EQ(event.data.options[0].string_value, "");
  EXPECT_EQ(event.data.options[1].type, discord::OptionType::boolean);
}

TEST(Interaction, ButtonClick) {
  // Dumping the frame writes the newlines as \n escapes and keeps the two bytes of é as they are,
  // so the decoder has to undo the former and leave the latter alone.
  const std::string content = "Will you attend on 2024-05-01?\nAttending:\n- mason \xc3\xa9\nNot Attending:";
  const json d =
      standin::component_interaction("99", "tok-2", "attend", "1200000000000000005", content, kUser);
  auto parsed = interaction(d);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const auto* event = std::get_if<MessageComponentEvent>(&parsed.value());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->id, 99u);
  EXPECT_EQ(event->token, "tok-2");
  EXPECT_EQ(event->data.kind, discord::ComponentType::button);
  EXPECT_EQ(event->data.custom_id, "attend");
  EXPECT_EQ(event->message_id, 1200000000000000005ULL);
  EXPECT_EQ(event->message_content, content);  // escapes (\n) and UTF-8 as sent
  EXPECT_EQ(event->user.username, "mason");
  EXPECT_EQ(event->member_permissions, 0u);

  // The final 3 is the component type, expected below as string_select; the true before it keeps
  // the interaction in a guild.
  const json select = standin::component_interaction("99", "tok", "menu", "5", "x", kUser, true, 3);
  // event still points into parsed, which is overwritten here, so checks on the first click have
  // to come before this line.
  parsed = interaction(select);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_EQ(std::get<MessageComponentEvent>(parsed.value()).data.kind, discord::ComponentType::string_select);

  const json dm =
      standin::component_interaction("98", "tok", "noattend", "5", "x", kUser, /*in_guild=*/false);
  parsed = interaction(dm);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_FALSE(std::get<MessageComponentEvent>(parsed.value()).member_permissions.has_value());
}

TEST(Interaction, OtherInteractionTypesAreNotEvents) {
  for (int type : {1, 4, 5, 6}) {
    json d = standin::command_interaction("1", "tok", "schedule", std::nullopt, kUser);
    // Everything else stays a complete command, so the type alone decides that no event comes out.
    // The result is ok and holds std::monostate, which lets a caller tell an interaction it
    // doesn't handle from a broken one.
    d["type"] = type;
    auto parsed = interaction(d);
    ASSERT_TRUE(parsed.ok()) << type << ": " << parsed.error().text;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed.value())) << type;
  }
}

TEST(Interaction, MissingOrMistypedFieldsAreErrorsOfTheDispatch) {
  const json command = standin::command_interaction("1", "tok", "schedule", "2024-05-01", kUser);
  const json button = standin::component_interaction("2", "tok", "attend", "3", "text", kUser);
  // Each case starts from a complete interaction and makes one change, so the error can be traced
  // to that change. An empty error means that a failure is required but its wording is left open.
  struct Case {
    const char* what;
    json base;
    std::function<void(json&)> change;
    std::string error;  // the error text, where it matters to an operator reading the log
  };
  const std::vector<Case> cases = {
      {"not an object", command, [](json& d) { d = json::array(); }, "interaction is not a JSON object"},
      {"null", command, [](json& d) { d = nullptr; }, "interaction is not a JSON object"},
      {"no type", command, [](json& d) { d.erase("type"); }, "interaction has no type"},
      {"type as text", command, [](json& d) { d["type"] = "2"; }, "interaction.type is not an integer"},
      {"no id", command, [](json& d) { d.erase("id"); }, "interaction has no id"},
      {"numeric id", command, [](json& d) { d["id"] = 1; }, "interaction.id is not a string"},
      {"non-decimal id", command, [](json& d) { d["id"] = "12ab"; },
       "interaction.id is not a decimal snowflake"},
      {"negative id", command, [](json& d) { d["id"] = "-1"; }, ""},
      {"id beyond 64 bits", command, [](json& d) { d["id"] = "18446744073709551616"; }, ""},
      {"no token", command, [](json& d) { d.erase("token"); }, "interaction has no token"},
      {"no user at all", command, [](json& d) { d["member"].erase("user"); },
       "interaction has neither user nor member.user"},
      {"no member, no user", command, [](json& d) { d.erase("member"); }, ""},
      {"member not an object", command, [](json& d) { d["member"] = 5; },
       "interaction.member is not an object"},
      {"user not an object", command, [](json& d) { d["member"]["user"] = "x"; },
       "interaction.member.user is not an object"},
      {"user without username", command, [](json& d) { d["member"]["user"].erase("username"); },
       "interaction.member.user has no username"},
      {"user with bad id", command, [](json& d) { d["member"]["user"]["id"] = "x"; }, ""},
      {"permissions not decimal", command, [](json& d) { d["member"]["permissions"] = "0x20000"; },
       "interaction.member.permissions is not a decimal number"},
      {"permissions as number", command, [](json& d) { d["member"]["permissions"] = 8; },
       "interaction.member.permissions is not a string"},
      {"no data", command, [](json& d) { d.erase("data"); },
       "application command interaction has no data object"},
      {"no command name", command, [](json& d) { d["data"].erase("name"); }, "interaction.data has no name"},
      {"options not an array", command, [](json& d) { d["data"]["options"] = json::object(); },
       "interaction.data.options is not an array"},
      {"option not an object", command, [](json& d) { d["data"]["options"][0] = 1; },
       "interaction.data.options holds a non-object"},
      {"option without name", command, [](json& d) { d["data"]["options"][0].erase("name"); }, ""},
      {"option without type", command, [](json& d) { d["data"]["options"][0].erase("type"); },
       "interaction.data.options[] has no type"},
      {"string option with a number", command, [](json& d) { d["data"]["options"][0]["value"] = 5; },
       "interaction.data.options[date].value is not a string"},
      {"string option without value", command, [](json& d) { d["data"]["options"][0].erase("value"); }, ""},
      {"command type as text", command, [](json& d) { d["data"]["type"] = "1"; },
       "interaction.data.type is not an integer"},
      {"button without data", button, [](json& d) { d.erase("data"); },
       "component interaction has no data object"},
      {"button without custom_id", button, [](json& d) { d["data"].erase("custom_id"); }, ""},
      {"button without component_type", button, [](json& d) { d["data"].erase("component_type"); },
       "interaction.data has no component_type"},
      {"button without message", button, [](json& d) { d.erase("message"); },
       "component interaction has no message object"},
      {"message without id", button, [](json& d) { d["message"].erase("id"); },
       "interaction.message has no id"},
      {"message without content", button, [](json& d) { d["message"].erase("content"); }, ""},
      {"message content not text", button, [](json& d) { d["message"]["content"] = nullptr; },
       "interaction.message.content is not a string"},
  };
  for (const auto& c : cases) {
    // The table is const and change edits its argument in place, so it gets a copy.
    json d = c.base;
    c.change(d);
    auto parsed = interaction(d);
    ASSERT_FALSE(parsed.ok()) << c.what;
    // rfind with position 0 can match only at the start, so npos means the text doesn't begin with
    // this prefix. A match would mean that the whole frame was rejected, and its sequence number
    // lost with it.
    EXPECT_EQ(parsed.error().text.rfind("frame refused", 0), std::string::npos) << c.what;
    // Catches the helper's two other failures, "not the dispatch" and "not an interaction", which
    // would otherwise pass as errors of the interaction.
    EXPECT_EQ(parsed.error().text.rfind("not ", 0), std::string::npos)
        << c.what << ": " << parsed.error().text;
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error().text, c.error) << c.what;
    }
  }
}

TEST(Interaction, UserWinsOverMemberUserAndRepeatedKeysTakeTheLast) {
  json d = standin::command_interaction("1", "tok", "schedule", std::nullopt, kUser);
  // The member still carries its own user, mason, so both places now name someone and the test
  // shows which one is taken.
  d["user"] = {{"id", "5"}, {"username", "top"}};
  auto parsed = interaction(d);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const auto& event = std::get<ApplicationCommandEvent>(parsed.value());
  EXPECT_EQ(event.user.username, "top");
  EXPECT_EQ(event.user.id, 5u);
  EXPECT_TRUE(event.member_permissions.has_value());  // the member still gives permissions

  // The frame is written by hand because a json object keeps one value for each key and could not
  // hold token or name twice. The decoder must take the later values, "b" and "schedule".
  auto p = decode_payload(
      R"({"op":0,"s":1,"t":"INTERACTION_CREATE","d":{"type":2,"id":"1","token":"a","token":"b",)"
      R"("user":{"id":"2","username":"u"},"data":{"name":"x","name":"schedule"}}})");
  ASSERT_TRUE(p.ok()) << p.error().text;
  const auto& create = std::get<InteractionCreate>(std::get<Dispatch>(p.value()).data);
  ASSERT_TRUE(create.event.ok()) << create.event.error().text;
  const auto& command = std::get<ApplicationCommandEvent>(create.event.value());
  EXPECT_EQ(command.token, "b");
  EXPECT_EQ(command.data.name, "schedule");
}

// ---- an ignored large dispatch ----

// A GUILD_CREATE of about `bytes` bytes, shaped like a big guild's: channels, roles and members.
std::string guild_create(std::size_t bytes) {
  // In these raw strings the )" closes the literal, so a quote just before it belongs to the JSON.
  // Channel 5, for example, starts as {"id":"1005","type":0,"name":"chan-5".
  std::string d = R"({"id":"290926798626357999","name":"big","large":true,"channels":[)";
  for (int i = 0; i < 200; ++i) {
    if (i) d += ',';
    d += R"({"id":")" + std::to_string(1000 + i) + R"(","type":0,"name":"chan-)" + std::to_string(i) +
         R"(","position":)" + std::to_string(i) + R"(,"nsfw":false,"topic":null})";
  }
  d += R"(],"members":[)";
  // Members are added until the text has reached the wanted size, so the finished frame is at
  // least bytes long and exceeds it by little more than the last member and the wrapper.
  for (int i = 0; d.size() < bytes; ++i) {
    if (i) d += ',';
    d +=
        R"({"user":{"id":")" + std::to_string(53908232506183680LL + i) + R"(","username":"member)" +
        std::to_string(i) + R"(","global_name":"M \u00e9 )" + std::to_string(i) +
        R"(","avatar":null},"roles":["1","2"],"joined_at":"2024-05-01T12:00:00.000000+00:00","deaf":false,"mute":false,"pending":false,"flags":0,"premium_since":null,"permissions":"8","level":1.5e0})";
  }
  d += "]}";
  return R"({"t":"GUILD_CREATE","s":2,"op":0,"d":)" + d + "}";
}

TEST(DecodePayload, IgnoredLargeDispatchIsSkippedWithinThreeTimesItsSize) {
  // Built before the watch starts, so the frame's own 8 MiB are not part of the measured peak.
  const std::string frame = guild_create(8u << 20);
  ASSERT_GE(frame.size(), 8u << 20);
  long long peak = 0;
  {
    // Declared before p, so p is destroyed first and its memory is still allocated and released
    // within the watch.
    HeapWatch watch;
    auto p = decode_payload(frame);
    ASSERT_TRUE(p.ok()) << p.error().text;
    EXPECT_EQ(summary(p.value()), "dispatch s=2 GUILD_CREATE other");
    peak = watch.peak();
  }
  // For a frame of 8388608 bytes the limit would be 25165824. A decoder that built a full tree of
  // all members could go past it, since small values cost far more in memory than in text.
  EXPECT_LE(peak, 3 * static_cast<long long>(frame.size())) << "peak heap bytes " << peak;

  // The same frame with one byte broken deep inside is refused: it was validated, not skipped over.
  std::string broken = frame;
  // A raw 0x01 is invalid both inside a JSON string and between tokens, so the frame is broken
  // whatever byte happens to be in the middle.
  broken[broken.size() / 2] = '\x01';
  EXPECT_FALSE(decode_payload(broken).ok());
}

}  // namespace
