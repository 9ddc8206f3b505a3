/*
 * Tests the metrics text that render builds from counters and process figures in the Prometheus
 * exposition format, and the parsing of the /proc data behind those figures. One test walks the
 * whole text line by line as a small state machine; the others look up single series in a map and
 * compare the values as text. Most rendering tests fill a Counters object of their own, while the
 * latency test works on the process-wide one. The parsers get fixed input with known results, and
 * a last test reads the running process.
 */
#include "ops/exposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace ops {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The sample lines of `text`, name{labels} -> value as written.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& line : lines_of(text)) {
    if (line.empty() || line[0] == '#') continue;
    // The value starts after the last blank, so a blank inside a label value stays part of the
    // key. Values remain text, which lets the tests check how a number is written and not just its
    // size.
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

TEST(Exposition, EveryFamilyHasOneHelpAndTypeBeforeItsSamplesAndFollowsTheNamingRules) {
  metrics::Counters c;
  // The indices choose the labels: [1][3] comes out as kind="button", outcome="failed", and
  // [1][50] below as code_class="50xxx". Both are looked up at the end of the test.
  metrics::add(c.interactions_ended[1][3]);
  metrics::add(c.interactions_refused_by_class[1][50], 2);
  // Filled by position, so the order of the members matters: 1.5 s of CPU time comes first, then
  // 10 MiB resident; 1.7e9 is the start time.
  ProcessStats p{1.5, 10 << 20, 100 << 20, 1.7e9, 12, 1024};
  const std::string text = render(c, p, std::chrono::steady_clock::now());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');

  const std::regex help(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*$)");
  const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram)$)");
  // Labels are optional, but empty braces are refused, and so is a quote inside a label value. The
  // value must end the line, which leaves no room for a timestamp.
  const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? \S+$)");
  std::set<std::string> helped, typed;
  // The family opened by the latest HELP line and the type given by the latest TYPE line; each
  // sample is judged against these two.
  std::string current, current_type;
  for (const auto& line : lines_of(text)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(helped.insert(m[1]).second) << "second HELP for " << m[1];
      current = m[1];
    } else if (std::regex_match(line, m, type)) {
      // Comparing with the name from the last HELP line catches a TYPE without its own HELP.
      EXPECT_EQ(m[1], current) << "TYPE right after its HELP";
      EXPECT_TRUE(typed.insert(m[1]).second) << "second TYPE for " << m[1];
      current_type = m[2];
      if (current_type == "counter") {
        EXPECT_THAT(current, testing::EndsWith("_total"));
      } else {
        EXPECT_THAT(current, Not(testing::EndsWith("_total")));
      }
    } else {
      // Whatever is neither HELP nor TYPE must be a sample, so a blank line or a stray comment
      // fails here too.
      ASSERT_TRUE(std::regex_match(line, m, sample)) << "not a sample line: " << line;
      const std::string name = m[1];
      // A histogram has no sample under its bare name, only the three suffixed kinds; counters and
      // gauges must carry the family name exactly.
      if (current_type == "histogram") {
        EXPECT_TRUE(name == current + "_bucket" || name == current + "_sum" || name == current + "_count")
            << line;
      } else {
        EXPECT_EQ(name, current) << "sample under its own family: " << line;
      }
    }
  }
  // Only two counters were raised above, so this also shows that families are declared while their
  // values are still zero.
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_start_time_seconds",
        "process_open_fds", "process_max_fds", "attendance_bot_interactions_received_total",
        "attendance_bot_interactions_ended_total", "attendance_bot_answer_latency_seconds",
        "attendance_bot_gateway_session_live", "attendance_bot_gateway_reconnects_total",
        "attendance_bot_rest_requests_total", "attendance_bot_rest_rate_limited_total",
        "attendance_bot_event_queue_bytes", "attendance_bot_interactions_refused_total"})
    EXPECT_EQ(typed.count(name), 1u) << name;

  const auto s = samples(text);
  EXPECT_EQ(s.at(R"(attendance_bot_interactions_ended_total{kind="button",outcome="failed"})"), "1");
  // Ended interactions are written for a combination that never occurred, with 0, whereas a
  // refusal class appears only once it has been counted.
  EXPECT_EQ(s.at(R"(attendance_bot_interactions_ended_total{kind="command",outcome="answered"})"), "0");
  EXPECT_EQ(s.at(R"(attendance_bot_interactions_refused_total{kind="button",code_class="50xxx"})"), "2");
  EXPECT_EQ(s.count(R"(attendance_bot_interactions_refused_total{kind="command",code_class="50xxx"})"), 0u)
      << "only the classes seen";
  EXPECT_EQ(s.at("process_resident_memory_bytes"), std::to_string(10 << 20));
  EXPECT_EQ(s.at("process_cpu_seconds_total"), "1.5");
  // Compared as text: 1.7e9 must come out in full digits, without an exponent.
  EXPECT_EQ(s.at("process_start_time_seconds"), "1700000000");
}

TEST(Exposition, LatencyBucketsAreCumulativeAndCountMatchesTheInfBucket) {
  // The process-wide set, through the call the poll listeners make: this program has no other
  // user of it.
  metrics::Counters& c = metrics::counters();
  // 5 ms falls in the 0.01 bucket and stays counted in each larger one. Both 30 ms values join at
  // 0.05, making 3; 2200 ms joins at 2.5, making 4; 9000 ms is above 5 s and shows only in +Inf.
  // The sum is 0.005 + 0.03 + 0.03 + 2.2 + 9 = 11.265 s. The counts are exact, so another latency
  // recorded earlier in this process would break them.
  for (auto latency : {5ms, 30ms, 30ms, 2200ms, 9000ms}) metrics::answer_latency(latency);
  const auto s = samples(render(c, {}, std::chrono::steady_clock::now()));
  const std::string h = "attendance_bot_answer_latency_seconds";
  EXPECT_EQ(s.at(h + R"(_bucket{le="0.01"})"), "1");
  EXPECT_EQ(s.at(h + R"(_bucket{le="0.025"})"), "1");
  EXPECT_EQ(s.at(h + R"(_bucket{le="0.05"})"), "3");
  EXPECT_EQ(s.at(h + R"(_bucket{le="2"})"), "3");
  EXPECT_EQ(s.at(h + R"(_bucket{le="2.5"})"), "4");
  EXPECT_EQ(s.at(h + R"(_bucket{le="5"})"), "4");
  EXPECT_EQ(s.at(h + R"(_bucket{le="+Inf"})"), "5");
  EXPECT_EQ(s.at(h + "_count"), "5");
  EXPECT_EQ(s.at(h + "_sum"), "11.265");
  EXPECT_EQ(s.count("process_cpu_seconds_total"), 0u) << "what /proc could not tell is left out";
}

TEST(Exposition, GaugesNotReportedYetAreLeftOutAndTheAckStampBecomesAnAge) {
  metrics::Counters c;
  // One instant serves both as the render time and as the base of the acknowledgement stamp, so
  // the age is exactly 2.5 s however long the test takes.
  const auto now = std::chrono::steady_clock::now();
  auto s = samples(render(c, {}, now));
  for (const char* name :
       {"attendance_bot_gateway_session_starts_remaining",
        "attendance_bot_gateway_session_starts_reset_timestamp_seconds",
        "attendance_bot_gateway_heartbeat_rtt_seconds", "attendance_bot_gateway_heartbeat_interval_seconds",
        "attendance_bot_gateway_heartbeat_ack_age_seconds"})
    EXPECT_EQ(s.count(name), 0u) << name;
  // Zero is a reported value and must be shown, unlike a gauge that was never set.
  metrics::set(c.session_starts_remaining, 0);
  // The stored units differ and render turns them all into seconds: 1766750400500 ms gives
  // 1766750400.5, 42000 us gives 0.042 and 41250 ms gives 41.25.
  metrics::set(c.session_starts_reset_unix_ms, 1766750400500);
  metrics::set(c.heartbeat_rtt_us, 42000);
  metrics::set(c.heartbeat_interval_ms, 41250);
  metrics::set(c.heartbeat_last_ack_steady_ms, metrics::steady_ms(now - 2500ms));
  metrics::add(c.rest_rate_limit_wait_us, 1500000);
  s = samples(render(c, {}, now));
  EXPECT_EQ(s.at("attendance_bot_gateway_session_starts_remaining"), "0");
  EXPECT_EQ(s.at("attendance_bot_gateway_session_starts_reset_timestamp_seconds"), "1766750400.5");
  EXPECT_EQ(s.at("attendance_bot_gateway_heartbeat_rtt_seconds"), "0.042");
  EXPECT_EQ(s.at("attendance_bot_gateway_heartbeat_interval_seconds"), "41.25");
  EXPECT_EQ(s.at("attendance_bot_gateway_heartbeat_ack_age_seconds"), "2.5");
  EXPECT_EQ(s.at("attendance_bot_rest_rate_limit_wait_seconds_total"), "1.5");
}

TEST(ProcStat, FieldsAfterTheLastParenthesisEvenWhenTheNameHoldsBlanksAndParentheses) {
  // A real line of /proc/<pid>/stat (proc(5)), the command name made awkward.
  const std::string line =
      "4242 (a) b) c) S 1 4242 4242 0 -1 4194560 1234 0 0 0 250 75 0 0 20 0 5 0 987654 "
      "123456789 2560 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
  // The name here is "a) b) c". Cutting at the first parenthesis would take "b)" for the state and
  // read utime two fields too early, as 0 instead of 250.
  const auto stat = parse_proc_stat(line);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->utime_ticks, 250u);
  EXPECT_EQ(stat->stime_ticks, 75u);
  EXPECT_EQ(stat->start_ticks, 987654u);
  EXPECT_EQ(stat->vsize_bytes, 123456789u);
  EXPECT_EQ(stat->rss_pages, 2560);
  // Boot time, ticks per second and page size are passed in, so the results do not depend on the
  // machine: (250 + 75) / 100 = 3.25 s of CPU time, and a start 987654 / 100 = 9876.54 s after
  // boot.
  const auto p = process_stats(*stat, 1766700000, 100, 4096);
  EXPECT_DOUBLE_EQ(*p.cpu_seconds, 3.25);
  EXPECT_DOUBLE_EQ(*p.start_time_seconds, 1766700000 + 9876.54);
  EXPECT_EQ(*p.resident_bytes, 2560 * 4096);

  EXPECT_FALSE(parse_proc_stat("4242 (cut) S 1 2 3"));
  EXPECT_FALSE(parse_proc_stat("no parenthesis at all"));
  // Long enough to reach the resident pages, so only the "2x5" in the place of utime can cause the
  // refusal: a number must be read whole and not stop at the 2.
  EXPECT_FALSE(parse_proc_stat("1 (x) S 1 1 1 0 -1 0 0 0 0 0 2x5 75 0 0 20 0 5 0 9 1 2"));
}

TEST(ProcStat, BootTimeFromItsLine) {
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1766700000\nprocesses 9\n"), 1766700000);
  EXPECT_EQ(parse_boot_time("btime 17\n"), 17);
  // The key counts only at the start of a line, so "xbtime" is no match.
  EXPECT_FALSE(parse_boot_time("cpu 1\nxbtime 5\n"));
  EXPECT_FALSE(parse_boot_time("btime x\n"));
}

TEST(ProcStat, ThisProcessIsReadWhole) {
  const auto p = read_process_stats();
  // Each figure is optional, so all are checked before the lines below dereference them.
  ASSERT_TRUE(p.resident_bytes && p.cpu_seconds && p.start_time_seconds && p.open_fds && p.max_fds);
  EXPECT_GT(*p.resident_bytes, 1 << 20);
  // Standard input, output and error are normally open, which makes three the least to expect.
  EXPECT_GE(*p.open_fds, 3);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The boot time is known only in whole seconds, hence the second of tolerance. The lower bound
  // of an hour would expose a wrong boot time or tick rate.
  EXPECT_LE(*p.start_time_seconds, now + 1);
  EXPECT_GT(*p.start_time_seconds, now - 3600);
}

}  // namespace
}  // namespace ops
