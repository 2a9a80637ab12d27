// Feeds: lists of addresses and ranges as blocklists publish them, sent to
// the bulk routes in bounded pieces.
//
// A line holds one address or range (and, for a load, maybe a timeout);
// what follows "#" or ";" is a comment (Spamhaus writes
// "192.0.2.0/24 ; SBL123"); blank lines and CRLF line ends are taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/service.h"

// The entry of a feed line without its comment and blanks ("" for none).
std::string_view feedEntry(std::string_view line);

struct FeedOptions {
  bool add = true;              // load (POST /addip) or unload (POST /removeip)
  std::string timeout;          // given to each entry of a load that has none
  size_t pieceLines = 100000;   // the most entries in one request
  size_t pieceBytes = 4 << 20;  // the most bytes in one request
  bool json = false;            // a JSON summary on standard output
  bool progress = false;        // a progress line on standard error
};

struct RefusedLine {
  size_t line = 0;   // in the file
  std::string text;  // the entry as sent
  std::string why;   // the service's words
};

struct FeedOutcome {
  size_t lines = 0;     // read from the file
  size_t entries = 0;   // answered as done by the service
  std::vector<RefusedLine> refused;
  bool interrupted = false;
  std::string failure;  // why it stopped short (the service's words or no answer)
  // A piece the service took in part (a fleet's 503 with "committed"): how
  // many of its entries stand (counted in entries), and the file's line to
  // send again from (0: none such).
  size_t committedInPart = 0;
  size_t resumeLine = 0;
  int exitCode = kDone;
};

// Set by the interrupt handler: no new piece is sent once it is.
extern std::atomic<bool> feedInterrupted;

// Reads the feed from fd (name: as the user gave it, for messages) and
// sends it. expectedBytes: the file's size, for the time left (0: unknown).
FeedOutcome sendFeed(ServiceClient& service, int fd, const std::string& name, size_t expectedBytes,
                     const FeedOptions& options);
