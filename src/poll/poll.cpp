#include "poll/poll.h"

namespace attendance {
namespace {

constexpr std::string_view kPollFormat = "Will you attend on %s?\nAttending:\n\nNot Attending:\n";

bool is_heading(std::string_view line) { return line == kAttendingHeading || line == kNotAttendingHeading; }

}  // namespace

std::string new_poll_text(std::string_view date) {
  // Plain substitution: a '%' inside the date is text, not a directive.
  const std::size_t at = kPollFormat.find("%s");
  std::string text;
  text.reserve(kPollFormat.size() - 2 + date.size());
  text.append(kPollFormat.substr(0, at));
  text.append(date);
  text.append(kPollFormat.substr(at + 2));
  return text;
}

std::string rewrite(std::string_view text, std::string_view username, std::string_view heading) {
  std::string out;
  rewrite_into(out, text, username, heading);
  return out;
}

void rewrite_into(std::string& out, std::string_view text, std::string_view username, std::string_view heading) {
  const bool final_line_feed = !text.empty() && text.back() == '\n';
  if (final_line_feed) text.remove_suffix(1);

  out.clear();
  // Usually one heading matches, so one entry is added.
  out.reserve(text.size() + username.size() + 2);
  bool first = true;
  for (;;) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const bool removed = !first && !username.empty() && line == username && !is_heading(line);
    if (!removed) {
      out.append(line);
      out.push_back('\n');
      if (line == heading) {
        out.append(username);
        out.push_back('\n');
      }
    }
    first = false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Every kept line got a line feed; the first line is always kept, so `out` is never empty.
  if (!final_line_feed) out.pop_back();
}

std::size_t content_length(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

discord::ActionRow poll_buttons() {
  return discord::ActionRow{{
      discord::Button{discord::ButtonStyle::primary, "I will attend", std::string(kAttendID)},
      discord::Button{discord::ButtonStyle::secondary, "I will not attend", std::string(kNoAttendID)},
  }};
}

}  // namespace attendance
