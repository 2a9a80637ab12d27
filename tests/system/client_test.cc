// zaruvuductl against the real service: every verb with both back ends,
// feeds, refusals and exit codes, tokens and TLS.
#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/process.h"
#include "tests/system/client_harness.h"
#include "tests/system/harness.h"

namespace {

using namespace client_tests;
using json = nlohmann::json;

// Runs the client as a separate command against a service started in the test, and compares exit
// status, output and error text with exact expectations. ClientChain covers the iptables back end
// and ClientSets the nftables one; both clear old firewall state in their constructors, since
// rules outlive the service that made them. After a change, listed() reads the blocked entries
// back through the client. The steps of a test build on each other, so an entry added or removed
// early changes the lists and counts expected further down.
std::string url(const RunningService& service) { return "http://127.0.0.1:" + std::to_string(service.port); }

// The entries of `zaruvuductl list --json`.
std::vector<std::string> listed(const RunningService& service) {
  auto r = ctl({"--url", url(service), "list", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  auto j = json::parse(r.out, nullptr, false);
  // Returns the raw output as a single entry, so the caller's comparison fails and prints what
  // came instead of JSON.
  if (j.is_discarded()) return {"(not JSON) " + r.out};
  for (const auto& e : j["blocked"]) out.push_back(e["address"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// Starts each test from a reset firewall, with the real iptables in the directory the service gets
// as its tools.
class ClientChain : public ::testing::Test {
 protected:
  ClientChain() {
    resetFirewall();
    ToolDir::linkRealTool(tools);
  }
  ToolDir tools;
};

TEST_F(ClientChain, EveryVerbAgainstTheChain) {
  RunningService service(tools, {"-metrics"});
  const std::string u = url(service);

  auto added = ctl({"--url", u, "add", "192.0.2.1"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added 192.0.2.1\n");
  // Asks iptables itself, so the check does not rest on the service's own account. A single
  // address is printed there with /32.
  EXPECT_NE(iptables({"-S", "ZOVAZODUROV"}).find("-A ZOVAZODUROV -s 192.0.2.1/32 -j REJECT"), std::string::npos);
  // Options after the verb, and JSON.
  auto second = ctl({"add", "192.0.2.2", "--json", "--url", u});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "{\"address\":\"192.0.2.2\",\"success\":\"added\"}\n");

  auto table = ctl({"--url", u, "list"});
  EXPECT_EQ(table.status, 0) << table.err;
  // The address column is padded to 26 characters, header included; the exact text pins the
  // layout.
  EXPECT_EQ(table.out,
            "ADDRESS                   EXPIRES IN\n"
            "192.0.2.1                 never\n"
            "192.0.2.2                 never\n");
  EXPECT_EQ(listed(service), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  // Neither entry has a timeout, so the header is all that remains.
  EXPECT_EQ(ctl({"--url", u, "list", "--expiring"}).out, "ADDRESS                   EXPIRES IN\n");

  auto status = ctl({"--url", u, "status", "--json"});
  EXPECT_EQ(status.status, 0) << status.err;
  auto s = json::parse(status.out, nullptr, false);
  EXPECT_EQ(s.value("backend", ""), "iptables") << status.out;
  // The default of -1 is no possible count, so a missing key fails the check.
  EXPECT_EQ(s.value("blocked", -1), 2) << status.out;
  // Holds for a null and for an absent key alike, since operator[] on a non-const object adds a
  // missing key as null.
  EXPECT_TRUE(s["fleet"].is_null()) << status.out;
  EXPECT_NE(ctl({"--url", u, "status"}).out.find("blocked    2\n"), std::string::npos);

  // The service's refusals, in its words, with status 1.
  struct Refusal {
    std::vector<std::string> args;
    std::string words;
  };
  const Refusal refusals[] = {
      {{"add", "192.0.2.300"}, "only valid ipv4 address supported"},
      {{"add", "2001:db8::1"}, "only valid ipv4 address supported"},
      {{"add", "192.0.2.9", "--timeout", "1h"}, "timeouts need -backend nftables"},
      {{"add", "127.0.0.2"}, "address is on the allowlist"},
      {{"add", "127.0.0.1"}, "address is the caller's own"},
      {{"remove", "192.0.2.256"}, "only valid ipv4 address supported"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args{"--url", u};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto got = ctl(args);
    EXPECT_EQ(got.status, 1) << r.args[1] << ": " << got.out << got.err;
    EXPECT_NE(got.err.find(r.words), std::string::npos) << r.args[1] << ": " << got.err;
    // The same refusal again as JSON: there status is the HTTP code, 400, while the plain run
    // above exits with 1.
    args.push_back("--json");
    auto asJson = json::parse(ctl(args).out, nullptr, false);
    EXPECT_EQ(asJson.value("error", ""), r.words) << r.args[1];
    EXPECT_EQ(asJson.value("status", 0), 400) << r.args[1];
  }
  EXPECT_EQ(listed(service), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"})) << "a refusal changed nothing";

  // A feed: comments of both kinds, CRLF, blank lines, a bad line.
  TempDir dir;
  // Seven lines: 1 is a comment, 3 is blank, 6 is a range this back end refuses, and 2, 4, 5 and 7
  // are entries. The last has no newline and must still count.
  writeFile(dir.file("feed"), "# a feed\r\n198.51.100.1\r\n\r\n198.51.100.2 ; SBL1\n  198.51.100.3\t# x\n"
                              "198.51.100.0/24\n198.51.100.4");
  auto load = ctl({"--url", u, "load", dir.file("feed")});
  // One refused line makes the status 1, yet the entry after it is still added.
  EXPECT_EQ(load.status, 1) << load.err;
  EXPECT_EQ(load.err, dir.file("feed") + ":6: only valid ipv4 address supported: 198.51.100.0/24\n");
  EXPECT_NE(load.out.find("added 4 entries from 7 lines"), std::string::npos) << load.out;
  EXPECT_EQ(listed(service), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "198.51.100.1", "198.51.100.2",
                                                       "198.51.100.3", "198.51.100.4"}));
  // From standard input, unloaded.
  auto unload = ctl({"--url", u, "unload", "-", "--json"}, {}, "198.51.100.1\n198.51.100.2\n198.51.100.3\n");
  EXPECT_EQ(unload.status, 0) << unload.err;
  auto u1 = json::parse(unload.out, nullptr, false);
  EXPECT_EQ(u1.value("removed", 0), 3) << unload.out;
  EXPECT_EQ(u1["refused"].size(), 0u) << unload.out;

  auto removed = ctl({"--url", u, "remove", "192.0.2.1"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed 192.0.2.1\n");

  // Flush asks on a terminal; off one it needs --yes.
  auto refusedFlush = ctl({"--url", u, "flush"});
  EXPECT_EQ(refusedFlush.status, 2);
  EXPECT_NE(refusedFlush.err.find("--yes"), std::string::npos) << refusedFlush.err;
  EXPECT_EQ(listed(service).size(), 2u);
  auto flushed = ctl({"--url", u, "flush", "--yes"});
  EXPECT_EQ(flushed.status, 0) << flushed.err;
  EXPECT_EQ(flushed.out, "flushed\n");
  EXPECT_TRUE(listed(service).empty());
  // A flush empties the chain but keeps it: the line that creates it is all iptables prints.
  EXPECT_EQ(iptables({"-S", "ZOVAZODUROV"}), "-N ZOVAZODUROV\n");
}

// Exit statuses a script acts on: 2 for usage, 3 when the service cannot
// be reached or fails (5xx), with its words.
TEST_F(ClientChain, UsageUnreachableAndServerErrors) {
  TempDir dir;
  writeFile(dir.file("feed"), "192.0.2.1\n");
  // A port with no service behind it, so any attempt to connect is refused.
  const int nobody = nextPort();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string words;
  };
  const std::string none = "http://127.0.0.1:" + std::to_string(nobody);
  // Most usage cases point at the dead port on purpose. Status 2 then shows that the client
  // stopped before connecting, as an attempt would have ended in 3.
  const Case cases[] = {
      {{}, 2, "A subcommand is required"},
      {{"frobnicate"}, 2, "subcommand"},
      // What a request path would read as another route.
      {{"--url", none, "add", "../flushchain"}, 2, "not an address or range"},
      {{"--url", none, "remove", "a b"}, 2, "not an address or range"},
      {{"--url", none, "add", "192.0.2.0/24/x"}, 2, "not an address or range"},
      {{"add"}, 2, "address is required"},
      {{"--url", none, "add", "192.0.2.1", "--timeout", "soon"}, 2, "not a duration"},
      {{"--url", "ftp://x", "list"}, 2, "not an http:// or https:// URL"},
      {{"--url", none, "load", dir.file("missing")}, 2, "No such file or directory"},
      {{"--url", none, "--ca", dir.file("feed"), "list"}, 2, "https://"},
      {{"--url", none, "add", "192.0.2.1"}, 3, "Connection refused"},
      {{"--url", none, "list"}, 3, "Connection refused"},
      {{"--url", none, "status"}, 3, "Connection refused"},
      {{"--url", none, "load", dir.file("feed")}, 3, "Connection refused"},
  };
  for (const Case& c : cases) {
    auto got = ctl(c.args);
    EXPECT_EQ(got.status, c.status) << ::testing::PrintToString(c.args) << ": " << got.err;
    EXPECT_NE(got.err.find(c.words), std::string::npos) << ::testing::PrintToString(c.args) << ": " << got.err;
  }
  auto help = ctl({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("load"), std::string::npos);

  // No iptables on the service's path: 500, and its words.
  ToolDir empty;
  RunningService broken(empty);
  auto failed = ctl({"--url", url(broken), "add", "192.0.2.1"});
  EXPECT_EQ(failed.status, 3) << failed.err;
  EXPECT_NE(failed.err.find("error with iptables"), std::string::npos) << failed.err;
  auto failedLoad = ctl({"--url", url(broken), "load", dir.file("feed"), "--json"});
  EXPECT_EQ(failedLoad.status, 3) << failedLoad.err;
  auto j = json::parse(failedLoad.out, nullptr, false);
  // Zero is the expected count here, so the default for a missing key is -1. The JSON summary is
  // due even when the load fails.
  EXPECT_EQ(j.value("added", -1), 0) << failedLoad.out;
  EXPECT_EQ(j.value("error", ""), "error with iptables") << failedLoad.out;
}

// Starts each test without the service's nftables table, so no set entries carry over. The delete
// may fail when there is no table, and its result is ignored.
class ClientSets : public ::testing::Test {
 protected:
  ClientSets() {
    run({"/usr/sbin/nft", "delete", "table", "inet", "zaruvudu"});
    ToolDir::linkRealTool(tools);
  }
  ToolDir tools;
};

TEST_F(ClientSets, EveryVerbAgainstTheSets) {
  RunningService service(tools, {"-backend", "nftables", "-metrics"});
  const std::string u = url(service);
  for (std::vector<std::string> args : {std::vector<std::string>{"add", "2001:db8::7"},
                                        {"add", "203.0.113.0/24", "--timeout", "1h30m"},
                                        {"add", "198.51.100.9", "--timeout", "90"}}) {
    // args is a copy made for this turn. After the insert the address is args[3], which the
    // failure message prints.
    args.insert(args.begin(), {"--url", u});
    auto r = ctl(args);
    EXPECT_EQ(r.status, 0) << args[3] << ": " << r.err;
  }
  auto table = ctl({"--url", u, "list"});
  EXPECT_EQ(table.status, 0);
  auto rows = lines(table.out);
  // The header and three entries. This must be fatal, as the sort and the indexes below need these
  // rows.
  ASSERT_EQ(rows.size(), 4u) << table.out;
  // Leaves the header in place and sorts the rest as text, so each row has a known index.
  std::sort(rows.begin() + 1, rows.end());
  EXPECT_EQ(rows[1].substr(0, 26), "198.51.100.9              ");
  // A timeout without a unit is in seconds: 90 shows as 1m30s, and up to two seconds may have
  // passed before the list.
  EXPECT_TRUE(rows[1].substr(26) == "1m30s" || rows[1].substr(26) == "1m29s" || rows[1].substr(26) == "1m28s") << rows[1];
  EXPECT_EQ(rows[2], "2001:db8::7               never");
  // Compares only as far as the hour, because the minutes start to fall as soon as the entry is
  // added.
  EXPECT_TRUE(rows[3].rfind("203.0.113.0/24            1h", 0) == 0) << rows[3];
  auto expiring = ctl({"--url", u, "list", "--expiring", "--json"});
  auto j = json::parse(expiring.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << expiring.out;
  EXPECT_EQ(j["blocked"].size(), 2u) << expiring.out;
  for (const auto& e : j["blocked"]) EXPECT_TRUE(e.contains("expires")) << expiring.out;

  // A removal that a blocked range still covers: 409's words, status 1.
  auto inside = ctl({"--url", u, "remove", "203.0.113.7"});
  EXPECT_EQ(inside.status, 1);
  EXPECT_NE(inside.err.find("address is inside a blocked range"), std::string::npos) << inside.err;

  auto status = ctl({"--url", u, "status", "--json"});
  auto s = json::parse(status.out, nullptr, false);
  EXPECT_EQ(s.value("backend", ""), "nftables") << status.out;
  EXPECT_TRUE(s["dropped_packets"].is_number()) << status.out;

  // An unload of a range and the addresses inside it: the addresses are
  // tried again once the range is gone.
  TempDir dir;
  // The third line carries a timeout of its own, which a load accepts and an unload refuses.
  writeFile(dir.file("feed"), "192.0.2.1\n192.0.2.0/24\n192.0.2.2 2h\n");
  EXPECT_EQ(ctl({"--url", u, "load", dir.file("feed")}).status, 0);
  auto unload = ctl({"--url", u, "unload", dir.file("feed")});
  EXPECT_EQ(unload.status, 1) << "the timeout is not a removal's: " << unload.err;
  EXPECT_EQ(unload.err, dir.file("feed") + ":3: more than an address: 192.0.2.2 2h\n");
  writeFile(dir.file("feed"), "192.0.2.1\n192.0.2.0/24\n192.0.2.2\n");
  unload = ctl({"--url", u, "unload", dir.file("feed")});
  EXPECT_EQ(unload.status, 0) << unload.err;
  // The three entries added at the start remain, so the unload took nothing beyond its feed.
  EXPECT_EQ(listed(service), (std::vector<std::string>{"198.51.100.9", "2001:db8::7", "203.0.113.0/24"}));

  EXPECT_EQ(ctl({"--url", u, "remove", "203.0.113.0/24"}).status, 0);
  EXPECT_EQ(ctl({"--url", u, "flush", "--yes", "--json"}).out, "{\"success\":\"flushed\"}\n");
  EXPECT_TRUE(listed(service).empty());
}

// 100,000 lines with comments, blank lines and CRLF, one bad line deep in
// a later piece: every good entry is blocked, with the timeout, and the
// bad one reported with its number in the file.
TEST_F(ClientSets, AHundredThousandLineFeed) {
  RunningService service(tools, {"-backend", "nftables"});
  TempDir dir;
  std::string feed;
  size_t entries = 0, badLine = 0;
  std::vector<std::string> body{"; a feed of the usual shape", "# generated"};
  // Ends with 100000 lines: 2 comments, 100 blank lines, the bad line and 99897 entries.
  for (size_t i = 0; body.size() < 100000; ++i) {
    // Spreads i over the first three octets, so no address repeats: i = 70000 gives 101.17.112.1.
    const unsigned a = 100 + static_cast<unsigned>(i >> 16), b = (i >> 8) & 255, c = i & 255;
    std::string entry = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + ".1";
    if (i % 1000 == 7) body.push_back("");
    if (i % 997 == 3) entry += " ; SBL" + std::to_string(i);
    if (i % 10 == 5) entry += "\r";
    body.push_back(entry);
    ++entries;
    // True once, after the entry for i = 73379. The bad line is then number 73457, counted from 1,
    // and is not added to entries.
    if (body.size() == 73456) {
      body.push_back("100.0.0.256");
      badLine = body.size();
    }
  }
  for (const std::string& l : body) feed += l + "\n";
  writeFile(dir.file("feed"), feed);

  // With pieces of 7000 lines the bad line lies far beyond the first, so its number has to be
  // turned from a place in a piece into a place in the file.
  auto load = ctl({"--url", url(service), "load", "--timeout", "2d", "--piece-lines", "7000", dir.file("feed"),
                   "--json"},
                  {}, "", std::chrono::seconds(120));
  EXPECT_EQ(load.status, 1) << load.err;
  auto j = json::parse(load.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << load.out;
  EXPECT_EQ(j.value("lines", 0u), body.size());
  EXPECT_EQ(j.value("added", 0u), entries);
  ASSERT_EQ(j["refused"].size(), 1u) << load.out;
  EXPECT_EQ(j["refused"][0].value("line", 0u), badLine);
  EXPECT_EQ(j["refused"][0].value("error", ""), "not a valid address");
  // The entry is reported with the --timeout value appended to it; the unload below, which has no
  // timeout, reports the bare address.
  EXPECT_EQ(j["refused"][0].value("entry", ""), "100.0.0.256 2d");

  auto all = ctl({"--url", url(service), "list", "--json", "--expiring"}, {}, "", std::chrono::seconds(60));
  auto listing = json::parse(all.out, nullptr, false);
  ASSERT_FALSE(listing.is_discarded());
  // The listing is limited to expiring entries, so a full count shows that every entry got a
  // timeout.
  EXPECT_EQ(listing["blocked"].size(), entries);
  for (const auto& e : listing["blocked"]) {
    // Two days are 172800 seconds; the check allows 120 of them to have passed since the entry was
    // added. One entry is enough, hence the break.
    ASSERT_GT(e.value("expires", 0), 2 * 86400 - 120) << e.dump();
    break;
  }
  auto unload = ctl({"--url", url(service), "unload", dir.file("feed")}, {}, "", std::chrono::seconds(120));
  EXPECT_EQ(unload.status, 1);
  EXPECT_EQ(unload.err, dir.file("feed") + ":" + std::to_string(badLine) + ": not a valid address: 100.0.0.256\n");
  // The bad line gave status 1 but did not keep the other entries from being removed.
  EXPECT_TRUE(listed(service).empty());
}

}  // namespace
