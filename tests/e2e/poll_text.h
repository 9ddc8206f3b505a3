// Reading a poll's text as members see it, for the tests and benchmarks that check who is listed.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// The usernames under `heading` in a poll text, up to the next heading or blank line.
inline std::vector<std::string> listed_under(const std::string& text, std::string_view heading) {
  std::vector<std::string> names;
  std::istringstream lines(text);
  std::string line;
  bool in = false;
  while (std::getline(lines, line)) {
    if (line == heading) {
      in = true;
    } else if (line.empty() || line == "Attending:" || line == "Not Attending:") {
      in = false;
    } else if (in) {
      names.push_back(line);
    }
  }
  return names;
}

}  // namespace e2e
