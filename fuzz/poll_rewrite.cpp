// The poll rewrite for one click, on arbitrary text, username and heading. Every input is
// compared with a line-list model of the rewrite; for the usernames a real click can carry
// (non-empty, one line, not a heading) the properties the poll relies on are checked as well:
// the clicker stands exactly below each chosen heading, every other line is kept in order,
// repeating a click changes nothing and only the last click counts.
//
// Input: one byte choosing the heading (its value mod 4: '0' and '2' "Attending:", '1' "Not
// Attending:", '3' a heading of its own read from the input), the username up to a NUL byte,
// for '3' the heading up to the next NUL, then the poll text. So a seed such as
// "0anna\0Will you attend on Friday?\nAttending:\n\nNot Attending:\n" reads as a click on attend.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "poll/poll.h"

namespace {

struct Lines {
  std::vector<std::string> lines;
  bool final_line_feed = false;
};

// The text "" and "\n" both hold one empty line; only the final line feed tells them apart.
Lines split(std::string_view text) {
  Lines l;
  l.final_line_feed = !text.empty() && text.back() == '\n';
  if (l.final_line_feed) text.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      l.lines.emplace_back(text.substr(start));
      break;
    }
    l.lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return l;
}

std::string join(const Lines& l) {
  std::string out;
  for (std::size_t i = 0; i < l.lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += l.lines[i];
  }
  if (l.final_line_feed) out.push_back('\n');
  return out;
}

bool is_heading(std::string_view line) {
  return line == attendance::kAttendingHeading || line == attendance::kNotAttendingHeading;
}

std::string model(std::string_view text, std::string_view username, std::string_view heading) {
  const Lines in = split(text);
  Lines out;
  out.final_line_feed = in.final_line_feed;
  for (std::size_t i = 0; i < in.lines.size(); ++i) {
    const std::string& line = in.lines[i];
    if (i > 0 && !username.empty() && line == username && !is_heading(line)) continue;
    out.lines.push_back(line);
    if (line == heading) out.lines.emplace_back(username);
  }
  return join(out);
}

// The lines after the first that are not `username`, in order.
std::vector<std::string> without_entries(const std::vector<std::string>& lines, std::string_view username) {
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] != username) rest.push_back(lines[i]);
  }
  return rest;
}

// Every line, split at each line feed: a final line feed gives a last, empty line. Unlike
// split() this has one reading for every text, so properties can be checked on the output.
std::vector<std::string> all_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.emplace_back(text.substr(start, end - start));
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

// The bytes up to the next NUL (or the end), consumed with the NUL.
std::string_view take_field(std::string_view& in) {
  const std::size_t end = in.find('\0');
  const std::string_view field = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  return field;
}

[[noreturn]] void fail(const char* what, std::string_view text, std::string_view username,
                       std::string_view heading, std::string_view out) {
  std::fprintf(stderr, "%s\n  text: [%.*s]\n  username: [%.*s]\n  heading: [%.*s]\n  result: [%.*s]\n", what,
               static_cast<int>(text.size()), text.data(), static_cast<int>(username.size()), username.data(),
               static_cast<int>(heading.size()), heading.data(), static_cast<int>(out.size()), out.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Mostly the two real headings; now and then any text, which the rewrite must take as well.
  const unsigned choice = data[0] % 4u;
  const std::string username(take_field(in));
  const std::string custom(choice == 3 ? take_field(in) : std::string_view());
  const std::string_view heading = choice == 1   ? attendance::kNotAttendingHeading
                                   : choice == 3 ? std::string_view(custom)
                                                 : attendance::kAttendingHeading;
  const std::string_view other = heading == attendance::kAttendingHeading ? attendance::kNotAttendingHeading
                                                                          : attendance::kAttendingHeading;
  const std::string text(in);

  const std::string out = attendance::rewrite(text, username, heading);
  if (out != model(text, username, heading))
    fail("rewrite differs from the line model", text, username, heading, out);

  // An empty heading would match the empty last line that a final line feed leaves in
  // all_lines() but not in the rewrite, so the properties below need a non-empty one.
  const bool click = !username.empty() && username.find('\n') == std::string::npos && !is_heading(username) &&
                     !heading.empty();
  if (!click) return 0;

  const std::vector<std::string> before = all_lines(text);
  const std::vector<std::string> after = all_lines(out);
  if (after.front() != before.front()) fail("first line changed", text, username, heading, out);
  if (without_entries(after, username) != without_entries(before, username)) {
    fail("a line other than the clicker's entries was changed, lost or moved", text, username, heading, out);
  }

  // Each kept line equal to the heading is followed by exactly one entry, and every entry
  // stands directly below such a heading (when the username is itself the heading text, the
  // heading lines after the first are the clicker's entries and were removed).
  std::size_t headings = 0;
  std::size_t entries = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i] == heading && (i == 0 || heading != username)) ++headings;
    if (i == 0 || after[i] != username) continue;
    ++entries;
    if (after[i - 1] != heading)
      fail("an entry stands where no chosen heading is", text, username, heading, out);
  }
  if (entries != headings)
    fail("entries do not match the chosen headings one to one", text, username, heading, out);

  if (attendance::rewrite(out, username, heading) != out)
    fail("a repeated click changed the text", text, username, heading, out);
  if (attendance::rewrite(attendance::rewrite(text, username, other), username, heading) != out) {
    fail("an earlier click on the other button left a trace", text, username, heading, out);
  }
  return 0;
}
