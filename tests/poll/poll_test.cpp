/*
 * Checks how a poll's text is created and how a click changes it. The text itself holds the poll's
 * state: rewrite takes the current text, a username and a heading and returns the new text, which
 * serves as input for the next click. The tables compare complete texts, so blank lines and the
 * final line feed count as much as the names.
 */
#include "poll/poll.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using attendance::kAttendingHeading;
using attendance::kNotAttendingHeading;
using attendance::rewrite;

const std::string kQuestion = "Will you attend on Friday 8pm?";
// Built from kQuestion, which must therefore be defined above it. The blank line between the
// headings belongs to the layout and stays when names are added.
const std::string kEmptyPoll = kQuestion + "\nAttending:\n\nNot Attending:\n";

// The date goes into the question untouched: percent signs are not format directives, markup is
// not escaped and outer blanks are not trimmed.
TEST(NewPollText, DateIsSubstitutedVerbatim) {
  struct Case {
    std::string date;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Friday 8pm", kEmptyPoll},
      {"tomorrow", "Will you attend on tomorrow?\nAttending:\n\nNot Attending:\n"},
      {"", "Will you attend on ?\nAttending:\n\nNot Attending:\n"},
      {"100% %s %d %%", "Will you attend on 100% %s %d %%?\nAttending:\n\nNot Attending:\n"},
      {"**bold** _it_ <@123> @everyone",
       "Will you attend on **bold** _it_ <@123> @everyone?\nAttending:\n\nNot Attending:\n"},
      {"  padded  ", "Will you attend on   padded  ?\nAttending:\n\nNot Attending:\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(attendance::new_poll_text(c.date), c.text) << c.date;
}

// The heading selects the list the user joins, and the expected value is the whole text after the
// click.
struct RewriteCase {
  const char* name;
  std::string text;
  std::string username;
  std::string_view heading;
  std::string expected;
};

// The cases fix two steps: lines equal to the username are removed from both lists, then the name
// is inserted directly below the chosen heading. Removal has to come first, or it would take out
// the new entry as well. The first line is the question and is never removed, even if it equals
// the name.
TEST(Rewrite, Table) {
  const std::string q = kQuestion + "\n";
  // Take "switch to not attending": the lists hold bob, anna and carl. Anna's line is dropped from
  // the first list and put above carl in the second, giving bob, then anna and carl. Whole lines
  // are compared, so "in" leaves kevin and linda alone, and "anna " with a trailing blank is a
  // different entry. The line feed separates lines and does not end them: removing a last line
  // "anna" also removes the feed before it, so the text then ends in "Not Attending:".
  const std::vector<RewriteCase> cases = {
      {"first attend", kEmptyPoll, "anna", kAttendingHeading, q + "Attending:\nanna\n\nNot Attending:\n"},
      {"first noattend", kEmptyPoll, "anna", kNotAttendingHeading, q + "Attending:\n\nNot Attending:\nanna\n"},
      {"repeat click keeps one entry", q + "Attending:\nanna\n\nNot Attending:\n", "anna", kAttendingHeading,
       q + "Attending:\nanna\n\nNot Attending:\n"},
      {"repeat click moves the entry to the top", q + "Attending:\nbob\nanna\ncarl\n\nNot Attending:\n",
       "anna", kAttendingHeading, q + "Attending:\nanna\nbob\ncarl\n\nNot Attending:\n"},
      {"later user stands first", q + "Attending:\nanna\n\nNot Attending:\n", "bob", kAttendingHeading,
       q + "Attending:\nbob\nanna\n\nNot Attending:\n"},
      {"switch to not attending", q + "Attending:\nbob\nanna\n\nNot Attending:\ncarl\n", "anna",
       kNotAttendingHeading, q + "Attending:\nbob\n\nNot Attending:\nanna\ncarl\n"},
      {"switch to attending", q + "Attending:\nbob\n\nNot Attending:\ncarl\nanna\n", "anna",
       kAttendingHeading, q + "Attending:\nanna\nbob\n\nNot Attending:\ncarl\n"},
      {"stray duplicates in both lists go", q + "Attending:\nanna\nanna\n\nNot Attending:\nanna\n", "anna",
       kNotAttendingHeading, q + "Attending:\n\nNot Attending:\nanna\n"},
      // Parts of the question, the headings and other names are not entries.
      {"part of another name", q + "Attending:\nanna\n\nNot Attending:\njoanne\n", "ann", kAttendingHeading,
       q + "Attending:\nann\nanna\n\nNot Attending:\njoanne\n"},
      {"part of headings", kEmptyPoll, "end", kNotAttendingHeading, q + "Attending:\n\nNot Attending:\nend\n"},
      {"part of headings and names", q + "Attending:\nkevin\n\nNot Attending:\nin\nlinda\n", "in",
       kAttendingHeading, q + "Attending:\nin\nkevin\n\nNot Attending:\nlinda\n"},
      {"part of the question", "Will you attend on the weekend?\nAttending:\n\nNot Attending:\n", "end",
       kAttendingHeading, "Will you attend on the weekend?\nAttending:\nend\n\nNot Attending:\n"},
      {"question line equal to the name stays", "anna\nAttending:\nanna\n\nNot Attending:\n", "anna",
       kNotAttendingHeading, "anna\nAttending:\n\nNot Attending:\nanna\n"},
      {"case-sensitive", q + "Attending:\nAnna\n\nNot Attending:\n", "anna", kAttendingHeading,
       q + "Attending:\nanna\nAnna\n\nNot Attending:\n"},
      {"whole line only", q + "Attending:\nanna \n anna\n\nNot Attending:\n", "anna", kNotAttendingHeading,
       q + "Attending:\nanna \n anna\n\nNot Attending:\nanna\n"},
      // Headings are whole, exact lines.
      {"heading words inside the question", "Will you attend on Attending:?\nAttending:\n\nNot Attending:\n",
       "anna", kAttendingHeading, "Will you attend on Attending:?\nAttending:\nanna\n\nNot Attending:\n"},
      {"question line ending in the heading", "Not Attending:\nAttending:\n\nNot Attending:\n", "anna",
       kAttendingHeading, "Not Attending:\nAttending:\nanna\n\nNot Attending:\n"},
      {"heading case matters", q + "attending:\n\nNot Attending:\n", "anna", kAttendingHeading,
       q + "attending:\n\nNot Attending:\n"},
      {"missing heading: only removal", q + "anna\nbob\n", "anna", kAttendingHeading, q + "bob\n"},
      {"every heading line gets the entry", q + "Attending:\n\nAttending:\n", "anna", kAttendingHeading,
       q + "Attending:\nanna\n\nAttending:\nanna\n"},
      // Line feeds.
      {"no final line feed stays absent", q + "Attending:\nanna\n\nNot Attending:", "anna",
       kNotAttendingHeading, q + "Attending:\n\nNot Attending:\nanna"},
      {"removed last line without line feed", q + "Attending:\n\nNot Attending:\nanna", "anna",
       kAttendingHeading, q + "Attending:\nanna\n\nNot Attending:"},
      {"empty lines of the layout stay", q + "Attending:\n\n\nNot Attending:\n\n", "anna", kAttendingHeading,
       q + "Attending:\nanna\n\n\nNot Attending:\n\n"},
      {"empty text", "", "anna", kAttendingHeading, ""},
      {"only a line feed", "\n", "anna", kAttendingHeading, "\n"},
      // An empty username removes nothing (the layout's empty line is no entry); the insertion still
      // happens as for any other name.
      {"empty username", kEmptyPoll, "", kAttendingHeading, q + "Attending:\n\n\nNot Attending:\n"},
  };
  for (const RewriteCase& c : cases) {
    // The check is not fatal, so the remaining cases still run and each failure shows its case
    // name.
    EXPECT_EQ(rewrite(c.text, c.username, c.heading), c.expected) << c.name;
  }
}

// Feeds each result into the next call, as successive clicks on one message would, so an error in
// the layout would carry over into later steps.
TEST(Rewrite, ClicksOfAPollInSequence) {
  std::string text = attendance::new_poll_text("Friday 8pm");
  text = rewrite(text, "anna", kAttendingHeading);
  text = rewrite(text, "bob", kNotAttendingHeading);
  text = rewrite(text, "carl", kAttendingHeading);
  // Carl clicked after anna and therefore stands above her, while bob's entry in the other list is
  // unaffected.
  EXPECT_EQ(text, kQuestion + "\nAttending:\ncarl\nanna\n\nNot Attending:\nbob\n");
  text = rewrite(text, "anna", kNotAttendingHeading);
  // The repeated click must change nothing: anna's line is removed and put back at the top, where
  // it already stood above bob.
  text = rewrite(text, "anna", kNotAttendingHeading);
  EXPECT_EQ(text, kQuestion + "\nAttending:\ncarl\n\nNot Attending:\nanna\nbob\n");
}

}  // namespace
