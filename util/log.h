// The process-wide line logger.
//
// Every entry starts with the local date and time ("2026/12/20 06:01:02 ")
// and is written with one write(2) under the logger's lock, so entries from
// concurrent threads (or processes appending to one file) never mix.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace logger {

// Where entries go; standard error (2) until changed. The logger does not
// own the descriptor.
void setDestination(int fd);

// Joined form: the parts with one blank between them, then a line end
// (always, even when the last part already ends with one).
void joined(std::initializer_list<std::string_view> parts);

// Plain form: the parts side by side; a line end is added only when the
// text does not already end with one.
void plain(std::initializer_list<std::string_view> parts);

// The entry as it would be written at time t (exposed for tests).
std::string formatJoined(std::time_t t, std::initializer_list<std::string_view> parts);
std::string formatPlain(std::time_t t, std::initializer_list<std::string_view> parts);

// Outside text made safe for a line log: control bytes and backslashes are
// written as \xNN escapes, so a client cannot start a forged entry.
std::string printable(std::string_view text);

}  // namespace logger
