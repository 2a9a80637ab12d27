// The option parser on arbitrary argument lists (NUL-separated input).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Starting with one empty string makes n NULs give n + 1 arguments: no input gives one empty
  // argument, and a NUL between "a" and "b" gives those two.
  std::vector<std::string> args{""};
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += static_cast<char>(data[i]);
  }
  std::string target, log, port;
  FlagSet flags("zaruvudu");
  flags.addString("target", &target, "REJECT", "t");
  flags.addString("log", &log, "/var/log/zaruvudu.log", "l");
  flags.addString("port", &port, "8082", "p");
  auto result = flags.parse(args);
  // Outcome and message have to agree: an error says why, and other outcomes carry no message.
  if (result.outcome == FlagSet::Outcome::error && result.message.empty()) std::abort();
  if (result.outcome != FlagSet::Outcome::error && !result.message.empty()) std::abort();
  (void)flags.usage();
  return 0;
}
