#include "poll/buttons.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "discord/model.h"
#include "metrics.h"
#include "poll/poll.h"
#include "poll/recorder.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using polltest::Recorder;

// A steady clock that moves only when told to.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  attendance::ButtonAnswers::Clock fn() {
    return [this] { return now; };
  }
};

const std::string kNew = attendance::new_poll_text("Friday 8pm");
const std::string kQ = "Will you attend on Friday 8pm?\n";
constexpr discord::Snowflake kMessageID = 1184925900000000001ULL;
// Discord's window for an interaction's first response.
constexpr auto kWindow = 3s;

// Clicks made at the fake clock's time, each its own interaction.
struct Clicks {
  FakeClock& clock;
  Recorder& recorder;
  discord::Snowflake next_id = 1184925867212357632ULL;
  // The client's room for answers, when the test sets it: clicks beyond it wait.
  const std::size_t* room = nullptr;

  discord::MessageComponentEvent operator()(std::string username, std::string custom_id, std::string content,
                                            discord::Snowflake message_id = kMessageID) {
    discord::MessageComponentEvent event;
    event.id = next_id++;
    event.token = "token";
    event.user = {80351110224678912ULL, std::move(username)};
    event.deadline = clock.now + kWindow;
    event.responder = recorder.responder(event.id);
    event.editor = recorder.editor(event.id);
    event.data.kind = discord::ComponentType::button;
    event.data.custom_id = std::move(custom_id);
    event.message_id = message_id;
    event.message_content = std::move(content);
    if (room != nullptr) event.answer_slots = [r = room] { return *r; };
    return event;
  }
};

// A listener with a clock, a recorder and room for one answer in the pool, for the tests that
// make clicks wait for room.
struct Listening {
  FakeClock clock;
  Recorder recorder;
  std::size_t room = 1;
  Clicks click{clock, recorder, 1184925867212357632ULL, &room};
  attendance::ButtonAnswers answers{attendance::PollUpdates::kMinTimeToAnswer, clock.fn()};
};

json update(const std::string& content) { return {{"type", 7}, {"data", {{"content", content}}}}; }

TEST(InteractListener, ButtonsMoveTheClicker) {
  struct Case {
    const char* name;
    std::string custom_id;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"attend on a new poll", "attend", kNew, kQ + "Attending:\nanna\n\nNot Attending:\n"},
      {"noattend on a new poll", "noattend", kNew, kQ + "Attending:\n\nNot Attending:\nanna\n"},
      {"noattend moves from attending", "noattend", kQ + "Attending:\nbob\nanna\n\nNot Attending:\ncarl\n",
       kQ + "Attending:\nbob\n\nNot Attending:\nanna\ncarl\n"},
      {"attend again keeps one entry on top", "attend", kQ + "Attending:\nbob\nanna\n\nNot Attending:\n",
       kQ + "Attending:\nanna\nbob\n\nNot Attending:\n"},
      {"name inside other lines", "attend",
       "Will you attend on annas birthday?\nAttending:\njoanna\n\nNot Attending:\n",
       "Will you attend on annas birthday?\nAttending:\nanna\njoanna\n\nNot Attending:\n"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Recorder recorder;
    Clicks click{clock, recorder};
    attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
    attendance::interactListener(click("anna", c.custom_id, c.before), answers);
    ASSERT_EQ(recorder.sent.size(), 1u) << c.name;
    EXPECT_EQ(recorder.sent[0], update(c.after)) << c.name;
  }
}

TEST(InteractListener, OtherComponentsGetNoAnswer) {
  struct Case {
    const char* name;
    discord::ComponentType kind;
    std::string custom_id;
  };
  const std::vector<Case> cases = {
      {"unknown custom ID", discord::ComponentType::button, "maybe"},
      {"custom ID differs in case", discord::ComponentType::button, "Attend"},
      {"custom ID with a blank", discord::ComponentType::button, "attend "},
      {"empty custom ID", discord::ComponentType::button, ""},
      {"string select", discord::ComponentType::string_select, "attend"},
      {"user select", discord::ComponentType::user_select, "noattend"},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Recorder recorder;
    Clicks click{clock, recorder};
    attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
    auto event = click("anna", c.custom_id, kNew);
    event.data.kind = c.kind;
    attendance::interactListener(event, answers);
    EXPECT_TRUE(recorder.sent.empty()) << c.name;
    EXPECT_EQ(answers.updates().tracked_clicks(), 0u) << c.name;
    EXPECT_EQ(answers.held_responders(), 0u) << c.name;
  }
}

TEST(InteractListener, QuickClicksOnTheSameStaleTextAreBothKept) {
  FakeClock clock;
  Recorder recorder;
  Clicks click{clock, recorder};
  attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
  attendance::interactListener(click("anna", "attend", kNew), answers);
  recorder.complete(0);
  clock.now += 1s;
  // Discord delivers bob's click with the text from before anna's update.
  attendance::interactListener(click("bob", "noattend", kNew), answers);
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\nanna\n\nNot Attending:\nbob\n"));

  // Another poll is not touched by this one's memory, nor held up by its update in flight.
  attendance::interactListener(click("carl", "attend", kNew, kMessageID + 1), answers);
  ASSERT_EQ(recorder.sent.size(), 3u);
  EXPECT_EQ(recorder.sent[2], update(kQ + "Attending:\ncarl\n\nNot Attending:\n"));
}

// The listener returns with the answer in flight; clicks that find no room in the pool wait and
// then go out at once, with one text, each through the responder of its own interaction.
TEST(InteractListener, ClicksWaitingForRoomShareTheNextText) {
  Listening listening;
  auto& [clock, recorder, room, click, answers] = listening;
  const auto anna = click("anna", "attend", kNew);
  const auto bob = click("bob", "noattend", kNew);
  const auto carl = click("carl", "attend", kNew);
  attendance::interactListener(anna, answers);
  room = 0;
  attendance::interactListener(bob, answers);
  attendance::interactListener(carl, answers);
  ASSERT_EQ(recorder.sent.size(), 1u);
  EXPECT_EQ(answers.held_responders(), 2u);

  room = 2;
  recorder.complete(0);
  ASSERT_EQ(recorder.sent.size(), 3u);
  const json both = update(kQ + "Attending:\ncarl\nanna\n\nNot Attending:\nbob\n");
  EXPECT_EQ(recorder.sent[1], both);
  EXPECT_EQ(recorder.sent[2], both);
  EXPECT_EQ(recorder.via, (std::vector<discord::Snowflake>{anna.id, bob.id, carl.id}));
  EXPECT_EQ(answers.held_responders(), 0u);

  // bob's answer failed, carl's succeeded: Discord holds the text, so the poll remembers it.
  recorder.complete(1, bot::Error{"request timed out"});
  recorder.complete(2);
  room = 1;
  attendance::interactListener(click("dora", "attend", kNew), answers);
  EXPECT_EQ(recorder.sent.back(), update(kQ + "Attending:\ndora\ncarl\nanna\n\nNot Attending:\nbob\n"));
  recorder.complete_all();
  EXPECT_EQ(answers.updates().active_polls(), 0u);
}

// A batch sent while an older one's answer is in flight may be overtaken by it: once that one
// came back too, the poll's newest text is written once more through the newest applied click's
// editor, and nothing is kept after that edit completes.
TEST(InteractListener, AnOlderAnswerInFlightBesideANewerOneIsFollowedByOneRepair) {
  FakeClock clock;
  Recorder recorder;
  Clicks click{clock, recorder};
  attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
  const auto anna = click("anna", "attend", kNew);
  const auto bob = click("bob", "attend", kNew);
  const auto carl = click("carl", "noattend", kNew);
  attendance::interactListener(anna, answers);
  attendance::interactListener(bob, answers);
  attendance::interactListener(carl, answers);
  ASSERT_EQ(recorder.sent.size(), 3u);  // each at once, beside the others
  recorder.complete(0);
  recorder.complete(1);  // bob's applied; carl's still in flight
  // dora's goes beside carl's.
  const auto dora = click("dora", "attend", kNew);
  attendance::interactListener(dora, answers);
  ASSERT_EQ(recorder.sent.size(), 4u);
  const std::string all = kQ + "Attending:\ndora\nbob\nanna\n\nNot Attending:\ncarl\n";
  EXPECT_EQ(recorder.sent[3], update(all));
  recorder.complete(3);
  EXPECT_TRUE(recorder.edits.empty()) << "edited while carl's older text may still arrive";
  EXPECT_EQ(answers.held_editors(), 2u);  // carl's in flight; dora's applied
  recorder.complete(2);  // carl's older text may have landed after dora's
  ASSERT_EQ(recorder.edits.size(), 1u);
  EXPECT_EQ(recorder.edits[0].via, dora.id);
  EXPECT_EQ(recorder.edits[0].content, all);
  EXPECT_TRUE(answers.updates().holds(kMessageID));
  recorder.complete_edit(0, Recorder::result_of(std::nullopt));
  EXPECT_EQ(recorder.edits.size(), 1u);
  EXPECT_EQ(answers.updates().active_polls(), 0u);
  EXPECT_EQ(answers.held_editors(), 0u);

  // Without an editor, the repair completes as never written, and the poll is let go.
  Recorder quiet;
  Clicks bare{clock, quiet};
  attendance::ButtonAnswers other(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
  for (const char* name : {"anna", "bob", "carl"}) {
    auto event = bare(name, "attend", kNew);
    event.editor = nullptr;
    attendance::interactListener(event, other);
  }
  quiet.complete(0);
  quiet.complete(1);
  auto late = bare("dora", "attend", kNew);
  late.editor = nullptr;
  attendance::interactListener(late, other);
  quiet.complete(3);
  quiet.complete(2);
  EXPECT_TRUE(quiet.edits.empty());
  EXPECT_EQ(other.updates().active_polls(), 0u);
  EXPECT_EQ(other.held_editors(), 0u);
}

// A poll whose waiting click ran out of time while another poll's click came is let go in that
// click's step: the editor kept for its repair goes with it.
TEST(InteractListener, NothingOfAPollOutlivesItWhicheverEventLetsItGo) {
  Listening listening;
  auto& [clock, recorder, room, click, answers] = listening;
  attendance::interactListener(click("anna", "attend", kNew), answers);
  room = 0;
  attendance::interactListener(click("bob", "attend", kNew), answers);  // waits for room
  recorder.complete(0);  // applied: its editor is kept for a repair
  EXPECT_EQ(answers.held_editors(), 1u);
  clock.now += kWindow;
  room = 1;
  attendance::interactListener(click("carl", "attend", kNew, kMessageID + 1), answers);  // bob is dropped
  recorder.complete(1);
  EXPECT_EQ(answers.updates().active_polls(), 0u);
  EXPECT_EQ(answers.held_editors(), 0u);
  EXPECT_EQ(answers.held_responders(), 0u);
}

// Without a responder, respond completes inline with an error: inside the loop that is starting
// the batch's answers. The rest of the batch must still go out, and the poll end up idle.
TEST(InteractListener, CompletionInsideRespondIsHandledAfterTheBatch) {
  FakeClock clock;
  Recorder recorder;
  Clicks click{clock, recorder};
  std::size_t room = 1;
  click.room = &room;
  attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
  attendance::interactListener(click("anna", "attend", kNew), answers);
  room = 0;
  auto bob = click("bob", "attend", kNew);
  bob.responder = nullptr;
  attendance::interactListener(bob, answers);
  attendance::interactListener(click("carl", "noattend", kNew), answers);
  auto dora = click("dora", "noattend", kNew);
  dora.responder = nullptr;
  attendance::interactListener(dora, answers);

  room = 3;
  recorder.complete(0);  // starts bob, carl, dora: bob's and dora's fail inside respond
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.via[1], recorder.via[0] + 2);  // carl
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\nbob\nanna\n\nNot Attending:\ndora\ncarl\n"));
  EXPECT_EQ(answers.updates().active_polls(), 1u);  // carl's answer is still in flight

  // carl's text listed bob and dora, whose answers never went: a repair takes them out.
  recorder.complete(1);
  ASSERT_EQ(recorder.edits.size(), 1u);
  EXPECT_EQ(recorder.edits[0].content, kQ + "Attending:\nanna\n\nNot Attending:\ncarl\n");
  recorder.complete_edit(0, Recorder::result_of(std::nullopt));
  EXPECT_EQ(answers.updates().active_polls(), 0u);
  EXPECT_EQ(answers.held_responders(), 0u);

  // A lone click without responder on an idle poll: fails inline; nothing was written, so the
  // poll's memory stays.
  auto erik = click("erik", "attend", kNew);
  erik.responder = nullptr;
  attendance::interactListener(erik, answers);
  EXPECT_EQ(answers.updates().active_polls(), 0u);
  EXPECT_EQ(answers.updates().remembered_polls(), 1u);
}

TEST(InteractListener, AResponderThatThrowsDoesNotHoldThePoll) {
  FakeClock clock;
  Recorder recorder;
  Clicks click{clock, recorder};
  std::size_t room = 1;
  click.room = &room;
  attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
  attendance::interactListener(click("anna", "attend", kNew), answers);
  room = 0;
  auto bob = click("bob", "attend", kNew);
  bob.responder = [](discord::ResponseType, const discord::MessageData&, discord::ResponseDone) {
    throw std::bad_alloc();
  };
  attendance::interactListener(bob, answers);
  room = 1;
  recorder.complete(0);
  EXPECT_EQ(answers.updates().active_polls(), 0u);
  // bob's update was never written: carl starts from anna's text, which Discord holds.
  attendance::interactListener(click("carl", "noattend", kNew), answers);
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\nanna\n\nNot Attending:\ncarl\n"));
}

// A responder that completes its answer and then throws: the completion that came is the answer's
// outcome, the throw's "never written" is not a second one.
TEST(InteractListener, AResponderThatCompletesThenThrowsCountsOnce) {
  FakeClock clock;
  Recorder recorder;
  Clicks click{clock, recorder};
  attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
  auto anna = click("anna", "attend", kNew);
  anna.responder = [](discord::ResponseType, const discord::MessageData&, discord::ResponseDone done) {
    done(discord::AnswerResult{discord::AnswerOutcome::applied, true, 204, 0, {}});
    throw 42;
  };
  attendance::interactListener(anna, answers);
  EXPECT_EQ(answers.updates().active_polls(), 0u);
  // Discord holds anna's update: bob's starts from it.
  attendance::interactListener(click("bob", "noattend", kNew), answers);
  ASSERT_EQ(recorder.sent.size(), 1u);
  EXPECT_EQ(recorder.sent[0], update(kQ + "Attending:\nanna\n\nNot Attending:\nbob\n"));
}

// Whatever a responder throws, the next click is served.
TEST(InteractListener, AThrowThatIsNoStdExceptionDoesNotStopLaterClicks) {
  FakeClock clock;
  Recorder recorder;
  Clicks click{clock, recorder};
  attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
  auto anna = click("anna", "attend", kNew);
  anna.responder = [](discord::ResponseType, const discord::MessageData&, discord::ResponseDone) { throw 42; };
  attendance::interactListener(anna, answers);
  attendance::interactListener(click("bob", "attend", kNew), answers);
  attendance::interactListener(click("carl", "attend", kNew, kMessageID + 1), answers);
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[0], update(kQ + "Attending:\nbob\n\nNot Attending:\n"));
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\ncarl\n\nNot Attending:\n"));
  recorder.complete_all();
  EXPECT_EQ(answers.updates().active_polls(), 0u);
}

// A poll 20 characters short of Discord's limit (counted in code points: its question holds
// characters of two bytes), an update in flight and no room in the pool; five listed members
// switch lists and a newcomer whose name takes 25 characters clicks. The five go out together; the newcomer alone is told,
// in a message only they see, that the poll has no room.
TEST(InteractListener, ANameThatDoesNotFitIsToldSoAndTheRestGoOut) {
  FakeClock clock;
  Recorder recorder;
  Clicks click{clock, recorder};
  attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
  const std::vector<std::string> listed = {"ann", "bea", "cy", "dot", "eve"};
  std::string names;
  for (const auto& name : listed) names += name + "\n";
  const std::string head = "Will you attend on ";
  const std::string tail = "?\nAttending:\n" + names + "\nNot Attending:\nzed\n";
  std::string date;
  while (attendance::content_length(head + date + tail) < attendance::PollUpdates::kMaxContentChars - 20)
    date += "\xc3\xa9";  // é: two bytes, one code point
  const std::string poll = head + date + tail;
  ASSERT_EQ(attendance::content_length(poll), attendance::PollUpdates::kMaxContentChars - 20);
  ASSERT_GT(poll.size(), attendance::PollUpdates::kMaxContentChars);

  auto& poll_full = metrics::counters().interactions_ended[static_cast<std::size_t>(metrics::Kind::button)]
                                                         [static_cast<std::size_t>(metrics::Ending::poll_full)];
  const auto full_before = poll_full.load();
  std::size_t room = 1;
  click.room = &room;
  attendance::interactListener(click("zed", "noattend", poll), answers);  // in flight
  room = 0;
  for (const auto& name : listed) attendance::interactListener(click(name, "noattend", poll), answers);
  const std::string newcomer(25 - 1, 'n');  // 25 with its line feed
  attendance::interactListener(click(newcomer, "attend", poll), answers);
  room = 6;
  recorder.complete(0);

  ASSERT_EQ(recorder.sent.size(), 7u);
  const std::string switched = head + date + "?\nAttending:\n\nNot Attending:\neve\ndot\ncy\nbea\nann\nzed\n";
  const json full = {{"type", 4},
                     {"data", {{"content", "This poll is full: there is no room for more names."}, {"flags", 64}}}};
  // The newcomer's answer goes first: it waits for no text.
  EXPECT_EQ(recorder.sent[1], full);
  EXPECT_EQ(recorder.via[1], click.next_id - 1);
  for (std::size_t i = 2; i <= 6; ++i) EXPECT_EQ(recorder.sent[i], update(switched)) << i;
  EXPECT_LE(attendance::content_length(switched), attendance::PollUpdates::kMaxContentChars);
  recorder.complete_all();
  EXPECT_EQ(answers.updates().active_polls(), 0u);
  EXPECT_EQ(poll_full.load() - full_before, 1u);
}

// At the edge: a name that brings the poll to exactly 2,000 code points is listed; one more
// character and its member is told the poll is full.
TEST(InteractListener, ANameFillingThePollToExactlyTheLimitIsListedOneMoreIsNot) {
  struct Case {
    std::size_t name_length;  // with its line feed
    bool listed;
  };
  for (const Case c : {Case{20, true}, Case{21, false}}) {
    SCOPED_TRACE(c.name_length);
    FakeClock clock;
    Recorder recorder;
    Clicks click{clock, recorder};
    attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
    const std::string head = "Will you attend on ";
    const std::string tail = "?\nAttending:\n\nNot Attending:\n";
    std::string date;
    while (attendance::content_length(head + date + tail) < attendance::PollUpdates::kMaxContentChars - 20)
      date += "\xc3\xa9";  // two bytes, one code point
    const std::string poll = head + date + tail;
    ASSERT_EQ(attendance::content_length(poll), attendance::PollUpdates::kMaxContentChars - 20);
    const std::string name(c.name_length - 1, 'n');
    attendance::interactListener(click(name, "attend", poll), answers);
    ASSERT_EQ(recorder.sent.size(), 1u);
    if (c.listed) {
      const std::string listed = head + date + "?\nAttending:\n" + name + "\n\nNot Attending:\n";
      EXPECT_EQ(attendance::content_length(listed), attendance::PollUpdates::kMaxContentChars);
      EXPECT_EQ(recorder.sent[0], update(listed));
    } else {
      EXPECT_EQ(recorder.sent[0]["type"], 4);
      EXPECT_EQ(recorder.sent[0]["data"]["content"], attendance::ButtonAnswers::kPollFullText);
    }
    recorder.complete_all();
    EXPECT_EQ(answers.updates().active_polls(), 0u);
  }
}

// Discord applies ben's answer, but its 204 comes back after his window, while cleo waits for room:
// the outcome decides what cleo's batch starts from. Applied: Discord holds ben's text; refused: it holds anna's; unknown:
// it holds one of them, and ben's holds both (cleo's delivered text is older).
TEST(InteractListener, AnAnswersOutcomeDecidesTheTextTheNextBatchStartsFrom) {
  using discord::AnswerOutcome;
  struct Case {
    const char* name;
    discord::AnswerResult ben;
    std::string final_lists;
  };
  const std::vector<Case> cases = {
      {"applied", {AnswerOutcome::applied, true, 204, 0, {}}, "Attending:\ncleo\nben\nanna\n\nNot Attending:\n"},
      {"refused", {AnswerOutcome::refused, true, 404, 10062, "Unknown interaction"},
       "Attending:\ncleo\nanna\n\nNot Attending:\n"},
      {"unknown", {AnswerOutcome::unknown, true, 0, 0, "connection lost"},
       "Attending:\ncleo\nben\nanna\n\nNot Attending:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Recorder recorder;
    Clicks click{clock, recorder};
    std::size_t room = 1;
    click.room = &room;
    attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
    attendance::interactListener(click("anna", "attend", kNew), answers);
    room = 0;
    clock.now += 100ms;
    attendance::interactListener(click("ben", "attend", kNew), answers);
    clock.now += 1500ms;
    room = 1;
    recorder.complete(0);  // anna's 204 makes room: ben goes out at 1.6 s
    ASSERT_EQ(recorder.sent.size(), 2u);
    room = 0;
    clock.now += 100ms;
    attendance::interactListener(click("cleo", "attend", kQ + "Attending:\nzoe\n\nNot Attending:\n"), answers);
    clock.now += 1500ms;  // 3.2 s: past ben's window
    room = 1;
    recorder.complete(1, c.ben);
    ASSERT_EQ(recorder.sent.size(), 3u);
    EXPECT_EQ(recorder.sent[2], update(kQ + c.final_lists));
    recorder.complete_all();
  }
}

// The client can start only so many answers at once: a batch takes no more clicks than that, and
// the others wait for the next one, so nobody is listed in a text whose own answer might wait.
TEST(InteractListener, ABatchTakesNoMoreClicksThanAnswersCanStart) {
  FakeClock clock;
  Recorder recorder;
  Clicks click{clock, recorder};
  attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
  std::size_t room = 2;
  const auto with_room = [&](discord::MessageComponentEvent event) {
    event.answer_slots = [&room] { return room; };
    return event;
  };
  attendance::interactListener(with_room(click("anna", "attend", kNew)), answers);
  room = 0;
  for (const char* name : {"ben", "cleo", "dan"}) attendance::interactListener(with_room(click(name, "attend", kNew)), answers);
  ASSERT_EQ(recorder.sent.size(), 1u);
  room = 1;
  recorder.complete(0);  // room for one: ben alone
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\nben\nanna\n\nNot Attending:\n"));
  room = 0;
  recorder.complete(1);  // applied, but no room: cleo and dan wait
  EXPECT_EQ(recorder.sent.size(), 2u);
  room = 5;
  attendance::interactListener(with_room(click("eve", "attend", kNew, kMessageID + 1)), answers);
  ASSERT_EQ(recorder.sent.size(), 5u);  // the waiting poll first, then eve's
  EXPECT_EQ(recorder.sent[2], update(kQ + "Attending:\ndan\ncleo\nben\nanna\n\nNot Attending:\n"));
  EXPECT_EQ(recorder.sent[3], recorder.sent[2]);
  EXPECT_EQ(recorder.sent[4], update(kQ + "Attending:\neve\n\nNot Attending:\n"));
  recorder.complete_all();
  EXPECT_EQ(answers.updates().active_polls(), 0u);
}

TEST(InteractListener, LateClicksAreDroppedUnanswered) {
  FakeClock clock;
  Recorder recorder;
  Clicks click{clock, recorder};
  attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
  auto stale = click("anna", "attend", kNew);
  stale.deadline = clock.now + attendance::PollUpdates::kMinTimeToAnswer - 1ms;
  attendance::interactListener(stale, answers);
  EXPECT_TRUE(recorder.sent.empty());

  std::size_t room = 1;
  click.room = &room;
  attendance::interactListener(click("bob", "attend", kNew), answers);
  room = 0;
  attendance::interactListener(click("carl", "attend", kNew), answers);
  clock.now += kWindow - attendance::PollUpdates::kMinTimeToAnswer + 1ms;  // carl's window has nearly passed
  attendance::interactListener(click("dora", "attend", kNew), answers);
  room = 1;
  recorder.complete(0);
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\ndora\nbob\n\nNot Attending:\n"));
  EXPECT_EQ(answers.held_responders(), 0u);
}

TEST(InteractListener, ARepeatedDeliveryIsAnsweredOnce) {
  FakeClock clock;
  Recorder recorder;
  Clicks click{clock, recorder};
  attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
  const auto anna = click("anna", "attend", kNew);
  const auto bob = click("bob", "attend", kNew);
  attendance::interactListener(anna, answers);
  attendance::interactListener(bob, answers);
  attendance::interactListener(anna, answers);  // in flight
  attendance::interactListener(bob, answers);   // in flight beside it
  recorder.complete(0);
  attendance::interactListener(anna, answers);  // answered
  recorder.complete_all();
  attendance::interactListener(bob, answers);  // answered
  EXPECT_EQ(recorder.via, (std::vector<discord::Snowflake>{anna.id, bob.id}));
}

TEST(InteractListener, ExpiredMemoryFallsBackToTheDeliveredText) {
  FakeClock clock;
  Recorder recorder;
  Clicks click{clock, recorder};
  attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn(), 30s);
  attendance::interactListener(click("anna", "attend", kNew), answers);
  recorder.complete_all();
  clock.now += 29s;
  attendance::interactListener(click("bob", "attend", kNew), answers);
  recorder.complete_all();
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\nbob\nanna\n\nNot Attending:\n"));

  // bob's update renewed the memory at 29 s; 30 s after it, the delivered text counts again.
  clock.now += 30s;
  const std::string delivered = kQ + "Attending:\nzoe\n\nNot Attending:\n";
  attendance::interactListener(click("carl", "noattend", delivered), answers);
  EXPECT_EQ(recorder.sent[2], update(kQ + "Attending:\nzoe\n\nNot Attending:\ncarl\n"));
}

// An update whose outcome is unknown may have been applied by Discord: after it, the next click
// starts from the text Discord delivers, not from the older remembered one.
TEST(InteractListener, FailedUpdateForgetsTheRememberedText) {
  const std::vector<std::string> unknown_outcomes = {
      "request timed out after 20000 ms", "read response: Connection reset by peer",
      "Status: 502 Bad Gateway, Body: ", "40060: Interaction has already been acknowledged"};
  for (const auto& outcome : unknown_outcomes) {
    SCOPED_TRACE(outcome);
    FakeClock clock;
    Recorder recorder;
    Clicks click{clock, recorder};
    attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
    attendance::interactListener(click("bob", "attend", kNew), answers);
    recorder.complete(0);
    ASSERT_EQ(answers.updates().remembered_polls(), 1u);

    // carl's update fails on the bot's side, but Discord applied it.
    attendance::interactListener(click("carl", "attend", kQ + "Attending:\nbob\n\nNot Attending:\n"),
                                 answers);
    recorder.complete(1, bot::Error{outcome});
    EXPECT_EQ(answers.updates().remembered_polls(), 0u);
    const std::string discords_text = kQ + "Attending:\ncarl\nbob\n\nNot Attending:\n";
    attendance::interactListener(click("dora", "noattend", discords_text), answers);
    EXPECT_EQ(recorder.sent.back(), update(kQ + "Attending:\ncarl\nbob\n\nNot Attending:\ndora\n"));
  }
}

TEST(InteractListener, MessageWithoutIDIsNeitherHeldNorRemembered) {
  FakeClock clock;
  Recorder recorder;
  Clicks click{clock, recorder};
  attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
  attendance::interactListener(click("anna", "attend", kNew, 0), answers);
  attendance::interactListener(click("bob", "attend", kNew, 0), answers);  // not held by anna's
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\nbob\n\nNot Attending:\n"));
  recorder.complete_all();
  EXPECT_EQ(answers.updates().remembered_polls(), 0u);
  EXPECT_EQ(answers.updates().active_polls(), 0u);
}

TEST(InteractListener, ProcessWideAnswersKeepQuickClicks) {
  Recorder recorder;
  // The process-wide answers outlive the test: a message and interactions no other run has used.
  static discord::Snowflake own_message = 1184925900000000099ULL;
  const discord::Snowflake message = own_message++;
  FakeClock real{std::chrono::steady_clock::now()};
  Clicks click{real, recorder, static_cast<discord::Snowflake>(real.now.time_since_epoch().count())};
  attendance::interactListener(click("anna", "attend", kNew, message));
  attendance::interactListener(click("bob", "attend", kNew, message));
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[1], update(kQ + "Attending:\nbob\nanna\n\nNot Attending:\n"));
  recorder.complete(0);
  recorder.complete(1);
  // bob's went beside anna's: the repair, then the process-wide answers must not be left holding
  // the poll.
  ASSERT_EQ(recorder.edits.size(), 1u);
  recorder.complete_edit(0, Recorder::result_of(std::nullopt));
}

// Each click's ending is counted once, by how its answer ended; an applied answer's latency is
// counted from the interaction's creation.
TEST(InteractListener, EachClickEndingIsCountedOnce) {
  using discord::AnswerOutcome;
  using metrics::Ending;
  auto& counters = metrics::counters();
  const auto ended = [&](Ending e) {
    return counters.interactions_ended[static_cast<std::size_t>(metrics::Kind::button)][static_cast<std::size_t>(e)]
        .load();
  };
  const std::vector<Ending> endings = {Ending::answered, Ending::late,   Ending::refused,
                                       Ending::failed,   Ending::dropped, Ending::poll_full};
  std::vector<std::uint64_t> before;
  for (const Ending e : endings) before.push_back(ended(e));
  const auto latencies = counters.answer_latency_count.load();
  const auto class50 =
      counters.interactions_refused_by_class[static_cast<std::size_t>(metrics::Kind::button)][50].load();

  FakeClock clock;
  Recorder recorder;
  Clicks click{clock, recorder};
  attendance::ButtonAnswers answers(attendance::PollUpdates::kMinTimeToAnswer, clock.fn());
  const std::vector<discord::AnswerResult> results = {
      {AnswerOutcome::applied, true, 204, 0, {}},
      {AnswerOutcome::refused, true, 404, 10062, "Unknown interaction"},
      {AnswerOutcome::refused, false, 0, 0, "request not sent: its deadline has passed"},
      {AnswerOutcome::refused, true, 400, 50035, "Invalid Form Body"},
      {AnswerOutcome::unknown, true, 0, 0, "connection lost"},
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    attendance::interactListener(click("m" + std::to_string(i), "attend", kNew, kMessageID + i), answers);
    recorder.complete(i, results[i]);
  }
  auto late = click("late", "attend", kNew);
  late.deadline = clock.now + attendance::PollUpdates::kMinTimeToAnswer - 1ms;
  attendance::interactListener(late, answers);

  EXPECT_EQ(ended(Ending::answered) - before[0], 1u);
  EXPECT_EQ(ended(Ending::late) - before[1], 2u);
  EXPECT_EQ(ended(Ending::refused) - before[2], 1u);
  EXPECT_EQ(ended(Ending::failed) - before[3], 1u);
  EXPECT_EQ(ended(Ending::dropped) - before[4], 1u);
  EXPECT_EQ(ended(Ending::poll_full) - before[5], 0u);
  EXPECT_EQ(counters.answer_latency_count.load() - latencies, 1u);
  EXPECT_EQ(counters.interactions_refused_by_class[static_cast<std::size_t>(metrics::Kind::button)][50].load() -
                class50,
            1u);
}

using TimePoint = std::chrono::steady_clock::time_point;
const TimePoint kT0{std::chrono::hours(1)};

TEST(RecentPolls, ExpiredEntriesArePurged) {
  attendance::RecentPolls recent(30s);
  for (discord::Snowflake id = 1; id <= 100; ++id) recent.remember(id, "text", kT0);
  EXPECT_EQ(recent.size(), 100u);
  recent.remember(1, "renewed", kT0 + 10s);  // now expires 10 s after the others
  EXPECT_EQ(recent.lookup(2, kT0 + 35s), std::nullopt);
  recent.remember(500, "new", kT0 + 35s);
  EXPECT_EQ(recent.size(), 2u);  // 1 (renewed) and 500
  EXPECT_EQ(recent.lookup(1, kT0 + 35s), "renewed");
  EXPECT_EQ(recent.lookup(1, kT0 + 40s), std::nullopt);
  EXPECT_EQ(recent.lookup(500, kT0 + 40s), "new");
}

TEST(RecentPolls, ForgetDropsOnlyThatPoll) {
  attendance::RecentPolls recent(30s);
  recent.remember(1, "one", kT0);
  recent.remember(2, "two", kT0);
  recent.remember(3, "three", kT0);
  recent.forget(2);
  recent.forget(42);  // never remembered: nothing happens
  EXPECT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent.lookup(1, kT0), "one");
  EXPECT_EQ(recent.lookup(2, kT0), std::nullopt);
  EXPECT_EQ(recent.lookup(3, kT0), "three");
  // Expiry after a forget still walks a consistent order.
  recent.remember(4, "four", kT0 + 31s);
  EXPECT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent.lookup(4, kT0 + 31s), "four");
}

TEST(RecentPolls, SizeIsCappedOldestFirst) {
  attendance::RecentPolls recent(30s);
  const std::size_t extra = 10;
  for (std::size_t i = 0; i < attendance::RecentPolls::kMaxEntries + extra; ++i) {
    recent.remember(static_cast<discord::Snowflake>(i + 1), std::to_string(i), kT0);
  }
  EXPECT_EQ(recent.size(), attendance::RecentPolls::kMaxEntries);
  EXPECT_EQ(recent.lookup(1, kT0), std::nullopt);
  EXPECT_EQ(recent.lookup(extra, kT0), std::nullopt);
  EXPECT_EQ(recent.lookup(extra + 1, kT0), std::to_string(extra));
  EXPECT_EQ(recent.lookup(attendance::RecentPolls::kMaxEntries + extra, kT0),
            std::to_string(attendance::RecentPolls::kMaxEntries + extra - 1));
}

TEST(RecentPolls, CapDropsTheLeastRecentlyRemembered) {
  attendance::RecentPolls recent(30s);
  const auto max = static_cast<discord::Snowflake>(attendance::RecentPolls::kMaxEntries);
  for (discord::Snowflake id = 1; id <= max; ++id) recent.remember(id, "old", kT0);
  for (int i = 0; i < 1000; ++i) recent.remember(1, "renewed " + std::to_string(i), kT0);
  recent.remember(max + 1, "new", kT0);
  EXPECT_EQ(recent.size(), attendance::RecentPolls::kMaxEntries);
  EXPECT_EQ(recent.lookup(1, kT0), "renewed 999");
  EXPECT_EQ(recent.lookup(2, kT0), std::nullopt);
  EXPECT_EQ(recent.lookup(max + 1, kT0), "new");
}

}  // namespace
