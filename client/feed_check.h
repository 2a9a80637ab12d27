// A feed line checked here before it is sent, the way the service reads a
// line of a bulk body: a feed of many bad lines then costs one request a
// piece, not one a bad line (each refusal has the rest of the piece sent
// again).
#pragma once

#include <string>
#include <string_view>

struct FeedCheck {
  bool add = true;
  // Learned from the service's refusals: it keeps a chain of IPv4
  // addresses (no ranges, no IPv6, no timeouts).
  bool chainOnly = false;

  // Why the service would refuse the line as sent (an address or range,
  // and for a load maybe a timeout), in its words; "" when it may take it.
  std::string refusal(std::string_view line) const;
  // Takes in what a refusal by the service tells of its back end.
  void learn(std::string_view why);
};
