// Micro-benchmarks of the bot's hot path: one button click from the bytes of its gateway frame
// to the bytes of the callback body, and the poll rewrite on a poll at Discord's content limit.
// Allocations are counted by replacing the global operator new in this binary.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <variant>

#include "discord/inflate.h"
#include "discord/model.h"
#include "discord/payloads.h"
#include "discord/timeouts.h"
#include "poll/buttons.h"
#include "poll/poll.h"

namespace {

// Measures the cost of a button click and of a poll rewrite, in time and in heap allocations.
// Every replaced `operator new` below adds to this one counter; each benchmark reads it just
// before its timed loop and again right after, so only the difference matters. The click
// benchmarks first run one untimed click and compare its body with the expected text, then repeat
// the same click through `handle_click`. The counter is constant-initialized, so allocations made
// while other globals are being constructed already find it ready.
std::atomic<std::uint64_t> g_allocations{0};

// `malloc(0)` may return null, which would look like exhaustion here, so a request for 0 bytes
// asks for 1. Relaxed order is enough because the counter orders no other data.
void* counted_alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* counted_aligned_alloc(std::size_t size, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // Rounds up to the next multiple: 20 bytes at alignment 32 become (20 + 31) / 32 * 32 = 32, and
  // 64 bytes stay 64.
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

// The replacements must stand outside the unnamed namespace to take effect for the whole program,
// libraries linked into it included.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t align) { return counted_aligned_alloc(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_aligned_alloc(size, align); }
// Memory from `malloc` and from `aligned_alloc` both goes back through `free`, so every form of
// delete can ignore its size and alignment. Frees are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

// A click on "I will attend" as Discord sends it in a guild: the full interaction with the
// member, the channel and the poll message that carries the button (gateway-events.md,
// Interaction Create; receiving-and-responding.md, Interaction Structure).
constexpr std::string_view kClickFrame =
    R"json({"t":"INTERACTION_CREATE","s":7,"op":0,"d":{"version":1,"type":3,"token":"aW50ZXJhY3Rpb246MTMxOT)json"
    R"json(c0NTA0NzUzNjk4ODE2MDpxUlV6YjFrN0xCWkp2bG1xU0t4dTJBcmVkZnRuM0h5c0JoNHc4d2ZiR0VsYkJxYzR3Y0dTTG1YZ2)json"
    R"json(tVVXdzS2hLYUxNeG5mdzJKblNPeExKVzBYZHJ6ZFBoWlN3d2V0Z0RKdGVOWlBhd3JqRktCb0xJWHlVbXhXc3hUdk1SWHRFaw)json"
    R"json(","member":{"user":{"username":"anna","public_flags":0,"primary_guild":null,"id":"41234567890123)json"
    R"json(4567","global_name":"Anna","discriminator":"0","collectibles":null,"clan":null,"avatar_decoratio)json"
    R"json(n_data":null,"avatar":"a3f1c2d4e5b6978812ab34cd56ef7890"},"unusual_dm_activity_until":null,"role)json"
    R"json(s":["1098765432109876543"],"premium_since":null,"permissions":"2248473465835073","pending":false)json"
    R"json(,"nick":null,"mute":false,"joined_at":"2023-04-01T12:00:00.000000+00:00","flags":0,"deaf":false,)json"
    R"json("communication_disabled_until":null,"banner":null,"avatar":null},"message":{"type":20,"tts":fals)json"
    R"json(e,"timestamp":"2025-06-13T18:02:11.519000+00:00","position":0,"pinned":false,"mentions":[],"ment)json"
    R"json(ion_roles":[],"mention_everyone":false,"interaction_metadata":{"user":{"username":"bob","public_)json"
    R"json(flags":0,"primary_guild":null,"id":"398765432109876543","global_name":"Bob","discriminator":"0",)json"
    R"json("collectibles":null,"clan":null,"avatar_decoration_data":null,"avatar":null},"type":2,"name":"sc)json"
    R"json(hedule","id":"1383112233445566778","command_type":1,"authorizing_integration_owners":{"0":"10123)json"
    R"json(45678901234567"}},"interaction":{"user":{"username":"bob","public_flags":0,"primary_guild":null,)json"
    R"json("id":"398765432109876543","global_name":"Bob","discriminator":"0","collectibles":null,"clan":nul)json"
    R"json(l,"avatar_decoration_data":null,"avatar":null},"type":2,"name":"schedule","member":{"unusual_dm_)json"
    R"json(activity_until":null,"roles":[],"premium_since":null,"pending":false,"nick":null,"mute":false,"j)json"
    R"json(oined_at":"2022-11-02T08:15:00.000000+00:00","flags":0,"deaf":false,"communication_disabled_unti)json"
    R"json(l":null,"banner":null,"avatar":null},"id":"1383112233445566778"},"id":"1383112240998877665","fla)json"
    R"json(gs":0,"embeds":[],"edited_timestamp":"2025-06-13T18:05:42.003000+00:00","content":"Will you atte)json"
    R"json(nd on Friday 8pm?\nAttending:\nbob\ncarol\n\nNot Attending:\ndave\n","components":[{"type":1,"id)json"
    R"json(":1,"components":[{"type":2,"style":1,"label":"I will attend","id":2,"custom_id":"attend"},{"typ)json"
    R"json(e":2,"style":2,"label":"I will not attend","id":3,"custom_id":"noattend"}]}],"channel_id":"10123)json"
    R"json(45678901234999","author":{"username":"Attendance","public_flags":0,"primary_guild":null,"id":"13)json"
    R"json(19745047536988160","global_name":null,"discriminator":"4821","collectibles":null,"clan":null,"bo)json"
    R"json(t":true,"avatar_decoration_data":null,"avatar":null},"attachments":[],"application_id":"13197450)json"
    R"json(47536988160"},"locale":"en-US","id":"1383113377889900112","guild_locale":"en-US","guild_id":"101)json"
    R"json(2345678901234567","guild":{"locale":"en-US","id":"1012345678901234567","features":[]},"entitleme)json"
    R"json(nts":[],"entitlement_sku_ids":[],"data":{"id":"1383112240998877665","custom_id":"attend","compon)json"
    R"json(ent_type":2},"context":0,"channel_id":"1012345678901234999","channel":{"type":0,"topic":null,"ra)json"
    R"json(te_limit_per_user":0,"position":3,"permissions":"2248473465835073","parent_id":"1012345678901234)json"
    R"json(568","nsfw":false,"name":"events","last_message_id":"1383112240998877665","id":"1012345678901234)json"
    R"json(999","guild_id":"1012345678901234567","flags":0},"authorizing_integration_owners":{"0":"10123456)json"
    R"json(78901234567"},"attachment_size_limit":10485760,"application_id":"1319745047536988160","app_permi)json"
    R"json(ssions":"2248473465835073"}})json";

// Discord's limit on a message's content, in characters (all ASCII here, so bytes).
constexpr std::size_t kContentLimit = 2000;

// Compresses `text` into one complete zlib stream, or returns an empty string on failure. Even
// empty input gives a non-empty stream, so callers can take an empty result as the error.
std::string deflate(std::string_view text) {
  // `size` starts as the worst-case capacity; `compress2` overwrites it with the length really
  // written, which the `resize` below relies on.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

// One click through the event path; false (with `why`) when any step fails, so a broken
// path cannot pass for a fast one. `body` receives the callback request body.
bool handle_click(std::string_view frame, attendance::ButtonAnswers& answers, std::string& body,
                  std::string& why) {
  bot::Result<discord::GatewayMessage> message = discord::decode_payload(frame);
  // The comma expression stores the reason and then yields false, so each failing step reports
  // itself in one statement.
  if (!message) return why = message.error().text, false;
  // `dispatch`, `create` and `event` all point into `message`; nothing is copied out, and they are
  // valid only as long as it lives.
  auto* dispatch = std::get_if<discord::Dispatch>(&message.value());
  if (dispatch == nullptr || dispatch->name != "INTERACTION_CREATE")
    return why = "not an INTERACTION_CREATE", false;
  auto* create = std::get_if<discord::InteractionCreate>(&dispatch->data);
  if (create == nullptr) return why = "INTERACTION_CREATE not decoded as an interaction", false;
  bot::Result<discord::InteractionEvent>& parsed = create->event;
  auto* event = std::get_if<discord::MessageComponentEvent>(&parsed.value());
  if (event == nullptr) return why = "not a component interaction", false;
  // A new interaction each pass, within its window, so it is neither a repeat nor late; its
  // answer completes at once, as the client completes it later on the delivery thread.
  static discord::Snowflake next_id = 1;
  // The frame carries the same id every time, so it is overwritten here. The counter is static and
  // therefore shared by both click benchmarks and their repeated runs, which keeps ids from
  // recurring.
  event->id = next_id++;
  // Taken after decoding, so the time spent on decoding does not use up the one-millisecond
  // margin.
  event->deadline = std::chrono::steady_clock::now() + attendance::PollUpdates::kMinTimeToAnswer + std::chrono::milliseconds(1);
  // Without this, a body left by the previous pass would hide a listener that did not respond.
  body.clear();
  discord::ResponseDone done;
  // The responder holds references to `body` and to the local `done`, so it may only be called
  // before this function returns.
  event->responder = [&body, &done](discord::ResponseType type, const discord::MessageData& data,
                                    discord::ResponseDone d) {
    // The JSON body is built inside the responder, so serializing the answer is part of the
    // measured click.
    body = discord::interaction_response_body(type, data);
    done = std::move(d);
  };
  attendance::interactListener(*event, answers);
  // Relies on the listener calling the responder before it returns; an answer sent later would be
  // reported as missing.
  if (body.empty() || !done) return why = "the listener sent no response", false;
  // Reports success with HTTP status 204 within the same pass, so the cost of completion counts
  // towards the click and the next click starts after this one has finished.
  done(discord::AnswerResult{discord::AnswerOutcome::applied, true, 204, 0, {}});
  return true;
}

// `before` is the counter's value at the start of the timed loop. The difference is taken first,
// because adding an entry to `state.counters` may itself allocate. `kAvgIterations` divides by the
// iterations: 12000 allocations over 1000 clicks show as 12.
void report_allocations(benchmark::State& state, std::uint64_t before) {
  const auto allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_click"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// Must match `kClickFrame`: anna clicks "attend" and lands right below the heading, above bob and
// carol. In this raw string `\n` is a backslash and an n, as in the JSON body.
constexpr std::string_view kExpectedContent =
    R"("content":"Will you attend on Friday 8pm?\nAttending:\nanna\nbob\ncarol\n\nNot Attending:\ndave\n")";

void BM_ClickTextFrame(benchmark::State& state) {
  attendance::ButtonAnswers answers;
  std::string body;
  std::string why;
  // This untimed click also keeps first-use costs out of the figures.
  if (!handle_click(kClickFrame, answers, body, why)) return state.SkipWithError(why.c_str());
  if (body.find(kExpectedContent) == std::string::npos)
    return state.SkipWithError(("unexpected body " + body).c_str());

  const auto before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    // Only success is checked here; comparing the content on each pass would add to the measured
    // time.
    if (!handle_click(kClickFrame, answers, body, why)) return state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(body.data());
  }
  report_allocations(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kClickFrame.size()));
}
BENCHMARK(BM_ClickTextFrame);

void BM_ClickZlibFrame(benchmark::State& state) {
  const std::string compressed = deflate(kClickFrame);
  if (compressed.empty()) return state.SkipWithError("zlib could not compress the frame");
  // Uses the client's own default limit, so the inflater works under the same bound.
  const std::size_t max_frame = discord::Timeouts{}.max_frame_bytes;
  discord::Inflater inflater;  // one per connection, as in the session
  attendance::ButtonAnswers answers;
  // Reused as the output buffer on each pass. The decoder reads it through a view, so it must stay
  // unchanged until the click is done.
  std::string frame;
  std::string body;
  std::string why;

  const auto click = [&] {
    // A `Status` that tests true holds an error, the reverse of `Result`, which tests true on
    // success.
    if (const bot::Status failed = inflater.inflate(compressed, max_frame, frame))
      return why = failed->text, false;
    return handle_click(frame, answers, body, why);
  };
  if (!click()) return state.SkipWithError(why.c_str());
  if (body.find(kExpectedContent) == std::string::npos)
    return state.SkipWithError(("unexpected body " + body).c_str());

  const auto before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (!click()) return state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(body.data());
  }
  report_allocations(state, before);
  // The compressed size of one frame, shown as is and not averaged.
  state.counters["frame_bytes"] = static_cast<double>(compressed.size());
}
BENCHMARK(BM_ClickZlibFrame);

// A poll filled to Discord's limit: the question, then member names split between the lists.
std::string full_poll() {
  std::string text = attendance::new_poll_text("Friday 8pm");
  // The match begins at the newline that ends the "Attending:" line; one further is the newline of
  // the blank line. Names inserted there, each ending in a newline, leave the blank line in place.
  const std::size_t split = text.find("\n\nNot Attending:\n") + 1;
  std::string attending;
  std::string not_attending;
  // Each name line has 12 characters and the loop stops once the total reaches 1976, so the text
  // ends at 1987 at most.
  for (int i = 0; text.size() + attending.size() + not_attending.size() < kContentLimit - 24; ++i) {
    std::string name = "member_" + std::to_string(1000 + i) + "\n";
    (i % 2 == 0 ? attending : not_attending) += name;
  }
  text.insert(split, attending);
  text += not_attending;
  return text;
}

// The last member of "Not Attending:" moves to the top of "Attending:": the whole text is
// scanned and copied once.
void BM_RewriteFullPoll(benchmark::State& state) {
  const std::string text = full_poll();
  // The search starts before the final newline and finds the one that ends the line above. With
  // 1978 characters and an 11-character last name, that is index 1965, so the name starts at 1966.
  const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
  const std::string username = text.substr(last, text.size() - 1 - last);
  if (text.size() > kContentLimit || text.find("\n" + username + "\n") == std::string::npos) {
    return state.SkipWithError("the poll does not fit the limit or lacks the member");
  }
  const auto before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    // The input stays unchanged, so each pass does the same work; creating and freeing `out` is
    // part of the measurement.
    std::string out = attendance::rewrite(text, username, attendance::kAttendingHeading);
    benchmark::DoNotOptimize(out.data());
  }
  const auto allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_rewrite"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["poll_chars"] = static_cast<double>(text.size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RewriteFullPoll);

}  // namespace

// Supplies `main`, which runs the benchmarks that the `BENCHMARK` lines registered during static
// initialization.
BENCHMARK_MAIN();
