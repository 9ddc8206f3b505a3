// The poll message: its text layout, the rewrite for one click, and its buttons. Pure values,
// no I/O: the message text that Discord stores is the only record of who answered.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "discord/types.h"

namespace attendance {

inline constexpr std::string_view kAttendingHeading = "Attending:";
inline constexpr std::string_view kNotAttendingHeading = "Not Attending:";

// Custom IDs of the two buttons. Existing polls carry them: they must never change.
inline constexpr std::string_view kAttendID = "attend";
inline constexpr std::string_view kNoAttendID = "noattend";

// The first text of a poll: "Will you attend on <date>?", the attending heading, an empty line
// and the not-attending heading, each ended by a line feed. The date is used verbatim.
std::string new_poll_text(std::string_view date);

// The text after `username` clicked the button of `heading`: every line equal to `username`
// (other than the first line and the heading lines) is removed, then `username` is inserted
// directly below every line equal to `heading`. A final line feed is kept if there was one.
// An empty username removes nothing. Comparison is exact and case-sensitive.
std::string rewrite(std::string_view text, std::string_view username, std::string_view heading);
// The same into `out` (replacing what it held), so a caller can reuse its storage; `out` must not
// hold `text`.
void rewrite_into(std::string& out, std::string_view text, std::string_view username, std::string_view heading);

// The length of `text` as Discord counts a message's content: in Unicode code points. Every byte
// of UTF-8 but a continuation byte (10xxxxxx) starts one.
std::size_t content_length(std::string_view text);

// One action row: primary "I will attend" (attend), secondary "I will not attend" (noattend).
discord::ActionRow poll_buttons();

}  // namespace attendance
