/*
 * Checks how log lines are quoted, laid out and written, and how the program decides whether a
 * descriptor is the systemd journal. The pure functions are compared against tables of exact
 * strings. The logger itself writes into a pipe with a fixed clock, so the bytes that come out can
 * be compared whole. Those tests share one order: log, close the pipe's write end, then read until
 * end of file. Time zone and environment are process-wide state, so the tests that change them put
 * the old values back.
 */
#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using logging::Attr;
using logging::Level;
using logging::Logger;

struct QuoteCase {
  std::string input;
  std::string rendered;
};

TEST(LogQuote, RendersLikeGoStrconvQuoteWhenNeeded) {
  // Some literals are split because a hex escape takes in every hex digit after it: in "\x9Fe" the
  // letter e would become part of the escape. The input with an embedded NUL gives its length, 5,
  // since a plain C string would end at "nul".
  const std::vector<QuoteCase> cases = {
      // bare
      {"plain", "plain"},
      {"401:Unauthorized", "401:Unauthorized"},
      {"back\\slash", "back\\slash"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // é
      {"stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e"},                                                     // ß
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // 日本
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // U+1F600, an emoji
      // quoted, printable text kept as it is
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"https://x/y?v=10", "\"https://x/y?v=10\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"\\", "\"a\\\"\\\\\""},
      {"caf\xC3\xA9 au lait", "\"caf\xC3\xA9 au lait\""},
      // control characters
      {"line\nfeed", "\"line\\nfeed\""},
      {"\t\r\a\b\f\v", "\"\\t\\r\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1B[0m", "\"\\x1b[0m\""},
      {"del\x7F", "\"del\\x7f\""},
      {"\xC2\x85", "\"\\u0085\""},  // NEL, a C1 control and a space
      // non-ASCII spaces and other non-printable code points
      {"a\xC2\xA0"
       "b",
       "\"a\\u00a0b\""},                                  // no-break space
      {"\xE2\x80\x83", "\"\\u2003\""},                    // em space
      {"\xE2\x80\xA8", "\"\\u2028\""},                    // line separator
      {"\xE2\x80\xA9", "\"\\u2029\""},                    // paragraph separator
      {"\xE3\x80\x80", "\"\\u3000\""},                    // ideographic space
      {"zero\xE2\x80\x8Bwidth", "\"zero\\u200bwidth\""},  // zero width space (format)
      {"\xEE\x80\x80", "\"\\ue000\""},                    // private use
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},            // language tag (format)
      // invalid UTF-8: each bad byte on its own
      {"\xFF", "\"\\xff\""},
      {"a\xC3", "\"a\\xc3\""},                           // truncated sequence
      {"\xC0\xAF", "\"\\xc0\\xaf\""},                    // overlong '/'
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},           // surrogate U+D800
      {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // above U+10FFFF
      {"\xE2\x82"
       "x",
       "\"\\xe2\\x82x\""},
  };
  for (const QuoteCase& c : cases) {
    // The input is itself printed through quote(), so control bytes and broken UTF-8 show as
    // escapes in a failure message.
    EXPECT_EQ(logging::quote(c.input), c.rendered) << "input: " << logging::quote(c.input);
  }
}

// Takes calendar numbers and converts them to the offsets std::tm uses: 2026 and 12 become tm_year
// 126 and tm_mon 11. Weekday, day of the year and the daylight saving flag stay zero, so the
// result suits only code that reads the six fields set here.
std::tm make_tm(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogFormat, LineLayout) {
  EXPECT_EQ(logging::format_line(make_tm(2026, 12, 21, 10, 18, 44), Level::info, "starting bot", {}),
            "2026/12/21 10:18:44 INFO starting bot\n");
  // Single digits are padded to two, and an error value is quoted like a string because its text
  // contains spaces.
  EXPECT_EQ(logging::format_line(make_tm(2024, 1, 2, 3, 4, 5), Level::error, "error on sending response",
                                 {{"err", bot::Error{"401: 401: Unauthorized"}}}),
            "2024/01/02 03:04:05 ERROR error on sending response err=\"401: 401: Unauthorized\"\n");
  // The message goes out verbatim, even with double spaces, an equals sign and quotes in it. Keys
  // and values do go through quoting: "odd key" is quoted for its space and the empty value
  // becomes a pair of quotes.
  EXPECT_EQ(logging::format_line(make_tm(2024, 1, 2, 0, 0, 0), Level::warn, "message  kept as is=\"x\"",
                                 {{"k", "v"}, {"n", 42}, {"neg", -7}, {"ok", true}, {"odd key", ""}}),
            "2024/01/02 00:00:00 WARN message  kept as is=\"x\" k=v n=42 neg=-7 ok=true \"odd key\"=\"\"\n");
  // An empty message still leaves the space after the level.
  EXPECT_EQ(logging::format_line(make_tm(2024, 1, 2, 0, 0, 0), Level::debug, "", {}),
            "2024/01/02 00:00:00 DEBUG \n");
}

// Owns both ends of a pipe. read_all() returns only at end of file, so the write end has to be
// closed first, or by another thread while it reads.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    close_write();
    ::close(read_);
  }
  int write_fd() const { return write_; }
  void close_write() {
    if (write_ >= 0) ::close(write_);
    // The -1 makes a second call do nothing. Otherwise the destructor would close the same number
    // again, which may by then belong to another file.
    write_ = -1;
  }
  // Everything until every writer closed.
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_, buf, sizeof buf);
      // Zero is end of file; an error also ends the loop and leaves the bytes read so far.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Pins the process to UTC for each test and restores the previous zone afterwards. tzset() follows
// each change so that the C library takes up the new value.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied because the pointer from getenv() may no longer be valid once setenv() replaces the
    // variable.
    if (had_tz_) old_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      ::setenv("TZ", old_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Kept apart from the value because an unset TZ and an empty one are different settings.
  bool had_tz_ = false;
  std::string old_tz_;
};

// 2026-12-21 10:18:44.750 UTC: the fraction is not shown.
const auto kFixedTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797848324750));

TEST_F(LoggerTest, WritesLocalTimeLevelMessageAndAttributes) {
  Pipe pipe;
  {
    const Logger logger(pipe.write_fd(), [] { return kFixedTime; });
    logger.log(Level::info, "getting config");
    // Below the default threshold, so the expected output has no line for it.
    logger.log(Level::debug, "dropped below INFO", {{"k", "v"}});
    logger.log(Level::warn, "gateway", {{"attempt", 3}, {"url", "wss://x/?v=10&encoding=json"}});
    logger.log(Level::error, "error while registering commands",
               {{"err", bot::Error{"Status: 404 Not Found"}}});
    EXPECT_FALSE(logger.enabled(Level::debug));
    EXPECT_TRUE(logger.enabled(Level::info));
  }
  // While this process holds a write end open, read_all() would wait forever.
  pipe.close_write();
  EXPECT_EQ(pipe.read_all(),
            "2026/12/21 10:18:44 INFO getting config\n"
            "2026/12/21 10:18:44 WARN gateway attempt=3 url=\"wss://x/?v=10&encoding=json\"\n"
            "2026/12/21 10:18:44 ERROR error while registering commands err=\"Status: 404 Not Found\"\n");
}

TEST_F(LoggerTest, UsesTheLocalTimeZone) {
  ::setenv("TZ", "JST-9", 1);  // UTC+9, no daylight saving
  ::tzset();
  Pipe pipe;
  // 10:18:44 UTC plus nine hours gives 19:18:44; TearDown() puts the zone back.
  Logger(pipe.write_fd(), [] { return kFixedTime; }).log(Level::info, "x");
  pipe.close_write();
  EXPECT_EQ(pipe.read_all(), "2026/12/21 19:18:44 INFO x\n");
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2000;
  const std::string payload(180, 'p');
  Pipe pipe;
  std::string output;
  // The reader has to run alongside the writers: 16000 lines of about 236 bytes make some 3.7 MB,
  // far more than a pipe holds by default, so the writers would block with nobody reading.
  std::thread reader([&] { output = pipe.read_all(); });
  {
    const Logger logger(pipe.write_fd(), [] { return kFixedTime; });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          logger.log(Level::info, "line", {{"thread", t}, {"seq", i}, {"payload", payload}});
        }
      });
    }
    for (std::thread& w : writers) w.join();
  }
  // Closing comes before the join, since the reader finishes only at end of file. After the join,
  // output can be read without a lock.
  pipe.close_write();
  reader.join();

  std::set<std::pair<int, int>> seen;
  std::size_t start = 0;
  int lines = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    ++lines;
    int t = -1;
    int i = -1;
    // Room for the 199 characters sscanf may store plus the terminator. The payload has 180, so
    // one run together with another shows up as a mismatch instead of being cut to fit.
    char rest[200] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "2026/12/21 10:18:44 INFO line thread=%d seq=%d payload=%199s", &t,
                          &i, rest),
              3)
        << line;
    ASSERT_EQ(rest, payload) << line;
    // Each thread and sequence pair may appear once; together with the totals below, this shows
    // that no line was lost or repeated.
    ASSERT_TRUE(seen.emplace(t, i).second) << "duplicate: " << line;
  }
  EXPECT_EQ(lines, kThreads * kLinesPerThread);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
}

// Under systemd every line starts with its syslog priority, which the journal takes off again.
TEST_F(LoggerTest, PrefixesEachLineWithItsPriorityForTheJournal) {
  Pipe pipe;
  {
    // The last argument turns the prefix on: info is written as <6>, warn as <4> and error as <3>.
    const Logger logger(pipe.write_fd(), [] { return kFixedTime; }, true);
    EXPECT_TRUE(logger.priority_prefix());
    logger.log(Level::info, "getting config");
    logger.log(Level::debug, "dropped below INFO");
    logger.log(Level::warn, "gateway dial failed", {{"retry_in", "2s"}});
    logger.log(Level::error, "error while registering commands",
               {{"err", bot::Error{"10004: Unknown Guild"}}});
  }
  pipe.close_write();
  EXPECT_EQ(pipe.read_all(),
            "<6>2026/12/21 10:18:44 INFO getting config\n"
            "<4>2026/12/21 10:18:44 WARN gateway dial failed retry_in=2s\n"
            "<3>2026/12/21 10:18:44 ERROR error while registering commands err=\"10004: Unknown Guild\"\n");
  // Debug lines are dropped by this logger, so their prefix is checked directly.
  EXPECT_EQ(logging::syslog_prefix(Level::debug), "<7>");
  EXPECT_FALSE(Logger(pipe.write_fd()).priority_prefix());
}

struct JournalStreamCase {
  const char* value;
  bool names_it;  // the file at device 2049, inode 123456
};

TEST(JournalStream, NamesTheFileOnlyWithItsExactDeviceAndInode) {
  // Only two plain decimal numbers in the right order match: 0x801 equals 2049 but is refused for
  // being written in hex.
  const std::vector<JournalStreamCase> cases = {
      {"2049:123456", true},
      {"02049:0123456", true},  // leading zeros are still the same numbers
      {"2049:123457", false},
      {"2048:123456", false},
      {"123456:2049", false},
      {"", false},
      {"2049", false},
      {"2049:", false},
      {":123456", false},
      {"2049:123456:1", false},
      {" 2049:123456", false},
      {"2049:123456\n", false},
      {"0x801:123456", false},
      {"-2049:123456", false},
      {"18446744073709551617:123456", false},  // past 64 bits, not wrapped round
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::names_journal_stream(c.value, 2049, 123456), c.names_it) << '"' << c.value << '"';
  }
}

// The decision on a real descriptor: $JOURNAL_STREAM naming this pipe, another one, or nothing.
TEST(JournalStream, IsTheDescriptorThatTheVariableNames) {
  Pipe ours;
  Pipe other;
  struct stat st {};
  // Runs before the environment is touched, so a failure that leaves the test here changes
  // nothing.
  ASSERT_EQ(::fstat(ours.write_fd(), &st), 0);
  // Two pipes open at once have different inodes, so this text names the first pipe and not the
  // other.
  const std::string named = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const char* saved = std::getenv("JOURNAL_STREAM");
  const std::string saved_value = saved ? saved : "";
  ::setenv("JOURNAL_STREAM", named.c_str(), 1);
  EXPECT_TRUE(logging::is_journal_stream(ours.write_fd()));
  EXPECT_FALSE(logging::is_journal_stream(other.write_fd()));
  EXPECT_FALSE(logging::is_journal_stream(-1));
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(logging::is_journal_stream(ours.write_fd()));
  // If the variable was not set before, the unsetenv() above has already restored that state.
  if (saved) ::setenv("JOURNAL_STREAM", saved_value.c_str(), 1);
}

TEST(DefaultLogger, IsOneInstanceAtInfo) {
  // Equal addresses show that both calls return the same object, not two loggers set up alike.
  EXPECT_EQ(&logging::default_logger(), &logging::default_logger());
  EXPECT_FALSE(logging::default_logger().enabled(Level::debug));
  EXPECT_TRUE(logging::default_logger().enabled(Level::info));
}

}  // namespace
