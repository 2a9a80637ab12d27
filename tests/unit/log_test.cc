#include "util/log.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

class LogFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  const std::time_t t = 1797746645;  // 2026/12/20 06:04:05 UTC
};

TEST_F(LogFormat, JoinedAndPlainForms) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {logger::formatJoined(t, {"processing flushChain"}),
       "2026/12/20 06:04:05 processing flushChain\n"},
      {logger::formatPlain(t, {"processing flushChain"}),
       "2026/12/20 06:04:05 processing flushChain\n"},
      {logger::formatJoined(t, {"processing addIPAddress", "1.2.3.4"}),
       "2026/12/20 06:04:05 processing addIPAddress 1.2.3.4\n"},
      // A part that ends with a line end leaves an empty line in the joined form...
      {logger::formatJoined(t, {"failed:", "tool said no\n"}),
       "2026/12/20 06:04:05 failed: tool said no\n\n"},
      // ...but not in the plain form, which puts parts side by side.
      {logger::formatPlain(t, {"Flushing failed. ", "tool said no\n"}),
       "2026/12/20 06:04:05 Flushing failed. tool said no\n"},
      {logger::formatPlain(t, {"** API will listen on port ", "81"}),
       "2026/12/20 06:04:05 ** API will listen on port 81\n"},
      {logger::formatJoined(t, {""}), "2026/12/20 06:04:05 \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(LogFormat, TimeFieldsAreZeroPadded) {
  EXPECT_EQ(logger::formatJoined(978310861, {"x"}), "2001/01/01 01:01:01 x\n");
}

TEST(LogPrintable, EscapesWhatCouldForgeAnEntry) {
  EXPECT_EQ(logger::printable("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(logger::printable("a\nb\rc"), "a\\x0ab\\x0dc");
  EXPECT_EQ(logger::printable(std::string("a\0b", 3)), "a\\x00b");
  EXPECT_EQ(logger::printable("a\\x0a"), "a\\x5cx0a");
  EXPECT_EQ(logger::printable("\x7f\xff"), "\\x7f\xff");
}

}  // namespace
