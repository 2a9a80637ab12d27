/*
 * Pins down how command line arguments become option values. Options are first bound to variables
 * with addString() or addBool(); parse() then writes through those pointers and returns an outcome
 * with a message, while usage() needs the bindings alone. The bound variables must outlive the
 * parse. Values are compared after errors and help too, so the tables also fix what an early stop
 * leaves behind.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

namespace {

struct Options {
  // The tables fill these by position, so the order target, log, port matters.
  std::string target, log, port;
};

struct Case {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string message;
  Options want;
};

const Options kDefaults{"REJECT", "/var/log/x.log", "8082"};

TEST(FlagSet, ParsesLikeTheServiceExpects) {
  using O = FlagSet::Outcome;
  // One dash or two mean the same, and messages name the option with one. The value after = starts
  // at the first one, so "-target=a=b" gives "a=b"; without = the next argument is taken even if
  // it looks like an option, as "-j" does. The last of repeated options wins. A bare "-", "--" or
  // a plain word ends the options, so a later "-target DROP" is ignored without an error. What was
  // set before an error or help stays: "-target DROP --log" fails but leaves DROP.
  const std::vector<Case> cases = {
      {{}, O::parsed, "", kDefaults},
      {{"-port", "81"}, O::parsed, "", {"REJECT", "/var/log/x.log", "81"}},
      {{"--port", "81"}, O::parsed, "", {"REJECT", "/var/log/x.log", "81"}},
      {{"-port=81"}, O::parsed, "", {"REJECT", "/var/log/x.log", "81"}},
      {{"--port=81"}, O::parsed, "", {"REJECT", "/var/log/x.log", "81"}},
      {{"-port="}, O::parsed, "", {"REJECT", "/var/log/x.log", ""}},
      {{"-target=a=b"}, O::parsed, "", {"a=b", "/var/log/x.log", "8082"}},
      {{"-log", "-"}, O::parsed, "", {"REJECT", "-", "8082"}},
      {{"-target", "-j"}, O::parsed, "", {"-j", "/var/log/x.log", "8082"}},
      {{"-port", "81", "-port", "82"}, O::parsed, "", {"REJECT", "/var/log/x.log", "82"}},
      {{"-port", "81", "extra", "-target", "DROP"}, O::parsed, "",
       {"REJECT", "/var/log/x.log", "81"}},
      {{"--", "-target", "DROP"}, O::parsed, "", kDefaults},
      {{"-", "-target", "DROP"}, O::parsed, "", kDefaults},
      {{"-h"}, O::help, "", kDefaults},
      {{"--help"}, O::help, "", kDefaults},
      {{"-port", "81", "-help"}, O::help, "", {"REJECT", "/var/log/x.log", "81"}},
      {{"-nope"}, O::error, "flag provided but not defined: -nope", kDefaults},
      {{"--nope=1"}, O::error, "flag provided but not defined: -nope", kDefaults},
      {{"-Port", "81"}, O::error, "flag provided but not defined: -Port", kDefaults},
      {{"-port"}, O::error, "flag needs an argument: -port", kDefaults},
      {{"-target", "DROP", "--log"}, O::error, "flag needs an argument: -log",
       {"DROP", "/var/log/x.log", "8082"}},
      {{"---port", "81"}, O::error, "bad flag syntax: ---port", kDefaults},
      {{"-=x"}, O::error, "bad flag syntax: -=x", kDefaults},
  };
  for (const Case& c : cases) {
    // These strings start empty, so the defaults expected below can only have been written by the
    // FlagSet.
    Options got;
    FlagSet flags("prog");
    flags.addString("target", &got.target, "REJECT", "t");
    flags.addString("log", &got.log, "/var/log/x.log", "l");
    flags.addString("port", &got.port, "8082", "p");
    auto result = flags.parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.outcome, c.outcome) << where;
    EXPECT_EQ(result.message, c.message) << where;
    EXPECT_EQ(got.target, c.want.target) << where;
    EXPECT_EQ(got.log, c.want.log) << where;
    EXPECT_EQ(got.port, c.want.port) << where;
  }
}

TEST(FlagSet, UsageListsOptionsInNameOrder) {
  std::string a, b, c;
  FlagSet flags("/usr/sbin/zaruvudu");
  flags.addString("target", &a, "REJECT", "target chain for matching entries");
  flags.addString("log", &b, "/var/log/zaruvudu.log", "location of log file or - for stdout");
  flags.addString("port", &c, "8082", "port to listen on");
  // The options were added as target, log, port but are listed by name, and the program name is
  // printed as given, path included.
  EXPECT_EQ(flags.usage(),
            "Usage of /usr/sbin/zaruvudu:\n"
            "  -log string\n"
            "    \tlocation of log file or - for stdout (default \"/var/log/zaruvudu.log\")\n"
            "  -port string\n"
            "    \tport to listen on (default \"8082\")\n"
            "  -target string\n"
            "    \ttarget chain for matching entries (default \"REJECT\")\n");
}

}  // namespace

TEST(FlagSet, SwitchesNeverTakeTheNextArgument) {
  struct SwitchCase {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    bool on;
    std::string port;
  };
  using O = FlagSet::Outcome;
  // A switch takes a value only through =, so in "-metrics -port 81" the port is still read as an
  // option. A later "-metrics=false" overrides an earlier "-metrics", and "yes" is refused,
  // leaving the switch off.
  const SwitchCase cases[] = {
      {{}, O::parsed, false, "8082"},
      {{"-metrics"}, O::parsed, true, "8082"},
      {{"-metrics", "-port", "81"}, O::parsed, true, "81"},
      {{"--metrics=true"}, O::parsed, true, "8082"},
      {{"-metrics", "-metrics=false"}, O::parsed, false, "8082"},
      {{"-metrics=0"}, O::parsed, false, "8082"},
      {{"-metrics=yes"}, O::error, false, "8082"},
  };
  for (const SwitchCase& c : cases) {
    // Starts as true so that the rows expecting false show that the FlagSet itself writes the
    // default.
    bool on = true;
    std::string port;
    FlagSet flags("prog");
    flags.addBool("metrics", &on, "m");
    flags.addString("port", &port, "8082", "p");
    auto result = flags.parse(c.args);
    EXPECT_EQ(result.outcome, c.outcome) << ::testing::PrintToString(c.args);
    EXPECT_EQ(on, c.on) << ::testing::PrintToString(c.args);
    EXPECT_EQ(port, c.port) << ::testing::PrintToString(c.args);
  }
  FlagSet flags("prog");
  bool on;
  flags.addBool("metrics", &on, "serve GET /metrics");
  // A switch is listed without a type word and without a default.
  EXPECT_EQ(flags.usage(), "Usage of prog:\n  -metrics\n    \tserve GET /metrics\n");
}
