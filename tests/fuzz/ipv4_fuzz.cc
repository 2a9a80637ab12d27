// checkIPAddressv4 against a plain reference, and the canonical form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "address/ipv4_check.h"

namespace {

bool reference(const std::string& text) {
  // Starting with one field keeps empty ones visible: "1..2.3" splits into four fields, and the
  // empty second is refused below.
  std::vector<std::string> fields{""};
  for (char c : text) {
    if (c == '.')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  if (fields.size() != 4) return false;
  for (const std::string& f : fields) {
    if (f.empty()) return false;
    for (char c : f)
      if (c < '0' || c > '9') return false;
    size_t first = f.find_first_not_of('0');
    // Leading zeros do not count, so "0010" is 10, and a field of zeros alone becomes "0".
    std::string digits = first == std::string::npos ? "0" : f.substr(first);
    // The length is tested first, which keeps stoi from throwing on long digit runs.
    if (digits.size() > 3 || std::stoi(digits) > 255) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  bool accepted = checkIPAddressv4(text);
  if (accepted != reference(text)) std::abort();
  if (accepted) {
    // The dereference relies on each accepted text also being parseable.
    std::string canonical = canonicalIPv4(*parseIPv4Decimal(text));
    if (!checkIPAddressv4(canonical) || *parseIPv4Decimal(canonical) != *parseIPv4Decimal(text))
      std::abort();
  }
  return 0;
}
