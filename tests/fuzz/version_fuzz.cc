// Reading the tool's version from its "--version" output.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/iptables_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto version = parseToolVersion(text);
  if (version) {
    // A part read from too many digits must not come out negative.
    if (version->major < 0 || version->minor < 0 || version->patch < 0) std::abort();
    // A version may only be read from text with a 'v' in it.
    if (text.find('v') == std::string::npos) std::abort();
  }
  return 0;
}
