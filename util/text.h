// Small helpers for line-oriented text that clients and operators write.
#pragma once

#include <string_view>
#include <vector>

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
