// The process-wide line logger.
//
// Every entry starts with the local date and time ("2026/12/20 06:01:02 ")
// and is written with one write(2) under the logger's lock, so entries from
// concurrent threads (or processes appending to one file) never mix.
//
// A write that fails (a full disk, say) loses its entry, never the next
// one: an entry cut short is ended with a line end before the next begins.
// The first loss of an outage is reported on standard error; once writing
// works again, one entry says how many were lost ("N log entries lost").
#pragma once

#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace logger {

// Where entries go; standard error (2) until changed. The logger does not
// own the descriptor. Returns the previous one.
int setDestination(int fd);

// Joined form: the parts with one blank between them, then a line end
// (always, even when the last part already ends with one).
void joined(std::initializer_list<std::string_view> parts);

// Plain form: the parts side by side; a line end is added only when the
// text does not already end with one.
void plain(std::initializer_list<std::string_view> parts);

// One entry per message (each in the joined form), written a batch at a
// time: for the many lines of a bulk change.
void many(const std::vector<std::string>& messages);

// An entry (joined form) that goes out in one write with the next entry
// of this thread, or alone at flushLead(): a line that precedes others
// costs no write of its own.
void lead(std::initializer_list<std::string_view> parts);
void flushLead();

// The entry as it would be written at time t (exposed for tests).
std::string formatJoined(std::time_t t, std::initializer_list<std::string_view> parts);
std::string formatPlain(std::time_t t, std::initializer_list<std::string_view> parts);

// Outside text made safe for a line log. Written as \xNN escapes, byte by
// byte: control bytes (C0 and DEL), the backslash, bytes that are not part
// of well-formed UTF-8, and the UTF-8 forms of the C1 controls (U+0080 to
// U+009F, U+0085 among them) and of U+2028 and U+2029, which some tools
// take as line ends. Other UTF-8 text is kept.
std::string printable(std::string_view text);

// How much of a client's text a log entry shows (a valid address is at
// most 45 characters).
inline constexpr size_t kShownTextBytes = 64;

// printable() of the text; one longer than kShownTextBytes is cut there
// and its full length said: "aaaa...(100000 bytes)".
std::string shown(std::string_view text);

// printable() of the text in double quotes, a quote inside it escaped too
// (\x22), so that it cannot read as more than one field; one longer than
// limit is cut there, after the quote its full length: "aa"...(5000 bytes).
std::string quoted(std::string_view text, size_t limit);

// Entries lost since the last report (exposed for tests).
size_t lostEntries();

}  // namespace logger
