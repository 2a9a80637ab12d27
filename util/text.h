// Small helpers for line-oriented text that clients and operators write.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

// A text of several lines (an error's words) on one line: its line ends
// made "; ", those at its end dropped.
inline std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "; ");
  return text;
}

// The words of a line: runs of characters other than blanks and tabs.
inline std::vector<std::string_view> blankSeparated(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The lines of a text, each without its "\n" (or "\r\n"), numbered from 1:
//   Lines lines(text);
//   for (std::string_view line; lines.next(&line);) ... lines.number() ...
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  bool next(std::string_view* line) {
    if (start_ >= text_.size()) return false;
    size_t end = std::min(text_.find('\n', start_), text_.size());
    *line = text_.substr(start_, end - start_);
    start_ = end + 1;
    ++number_;
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    return true;
  }
  // The number of the line next() gave last.
  size_t number() const { return number_; }

 private:
  std::string_view text_;
  size_t start_ = 0;
  size_t number_ = 0;
};
