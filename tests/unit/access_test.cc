/*
 * Checks how protected addresses are kept, compared and reported, and how token text is read.
 * Addresses written as text go through at(), and the results are compared by overlaps(), looked up
 * in an Allowlist's entries, or put to a LockOutGuard. The guard answers from the list last handed
 * to setAllowlist(), so that pointer is state shared between tests; those that set it clear it as
 * their last step. A LearntAddresses is shared between a test and its Allowlist, which is how
 * later learning shows up in the guard's answers.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "access/allowlist.h"
#include "access/learnt_addresses.h"
#include "access/tokens.h"

namespace {

Address at(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return *parseAddress(text);
  return *parseRange(text.substr(0, slash), text.substr(slash + 1));
}

TEST(Overlaps, RangesShareAnAddressOrNot) {
  struct Case {
    const char *a, *b;
    bool shared;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.0/8", true},    {"127.255.255.255", "127.0.0.0/8", true},
      {"128.0.0.1", "127.0.0.0/8", false},   {"0.0.0.0/0", "127.0.0.1", true},
      {"10.0.0.0/9", "10.128.0.0/9", false}, {"10.0.0.0/7", "11.255.0.0/16", true},
      {"::1", "::1", true},                  {"::/0", "127.0.0.1", false},  // families never mix
      {"::ffff:127.0.0.1", "127.0.0.0/8", false}, {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overlaps(at(c.a), at(c.b)), c.shared) << c.a << " " << c.b;
    // Sharing is symmetric, so each pair is asked both ways; a test of containment in one
    // direction would fail here.
    EXPECT_EQ(overlaps(at(c.b), at(c.a)), c.shared) << c.b << " " << c.a;
  }
}

TEST(Allowlist, SelfIsReadEachTimeAndAFailureProtectsEverything) {
  int reads = 0;
  bool fail = false;
  // reads and fail are captured by reference, so a list that is already parsed can be made to fail
  // later.
  auto interfaces = [&]() -> Result<std::vector<InterfaceAddress>> {
    ++reads;
    if (fail) return Error{"getifaddrs: Cannot allocate memory"};
    InterfaceAddress mine;
    mine.bytes = {192, 0, 2, 10};
    return std::vector<InterfaceAddress>{mine};
  };
  auto list = Allowlist::parse("self, 10.0.0.0/8", interfaces);
  ASSERT_TRUE(list);
  // Gives the text of the first entry that overlaps, or "" for none; each call asks for entries()
  // once.
  auto shown = [&](const std::string& text) -> std::string {
    for (const auto& entry : list->entries())
      if (overlaps(at(text), entry.range)) return entry.shown;
    return "";
  };
  EXPECT_EQ(shown("10.1.2.3"), "10.0.0.0/8");
  EXPECT_EQ(shown("192.0.2.0/24"), "self (192.0.2.10)");
  EXPECT_EQ(shown("198.51.100.1"), "");
  EXPECT_EQ(reads, 3);
  fail = true;
  // While the interfaces can't be read, "self" overlaps addresses of both families and carries the
  // error as its text, so an address that was free a moment ago now counts as protected.
  EXPECT_EQ(shown("198.51.100.1"), "self (getifaddrs: Cannot allocate memory)");
  EXPECT_EQ(shown("2001:db8::1"), "self (getifaddrs: Cannot allocate memory)");

  // "none" is the one way shown to ask for an empty list: an empty text is refused, and so is
  // "none" beside another entry. Names are not accepted as addresses, and /40 exceeds the 32 bits
  // of IPv4.
  EXPECT_TRUE(Allowlist::parse("none")->empty());
  for (const char* wrong : {"", "self,", "10.0.0.1/40", "host.example", "none,self"})
    EXPECT_FALSE(Allowlist::parse(wrong)) << wrong;
}

TEST(TokenText, IsReadOrRefusedByLine) {
  auto tokens = parseTokens("# comment\n\nops  0123456789abcdef\r\n  fedcba9876543210fedc  \n");
  ASSERT_TRUE(tokens) << tokens.error().text;
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ((*tokens)[0].name, "ops");
  EXPECT_EQ((*tokens)[1].name, "line 4");
  EXPECT_NE((*tokens)[0].digest, (*tokens)[1].digest);

  // One bad line refuses the whole text, as the last row shows with a good first line. The number
  // of fields is judged before the token's length: in "a b 0123456789abcdef" the complaint is not
  // that "b" is short.
  const std::pair<const char*, const char*> refused[] = {
      {"", "no token in it"},
      {"# only\n", "no token in it"},
      {"ops short\n", "line 1: token shorter than 16 characters"},
      {"a b 0123456789abcdef\n", "line 1: more than a name and a token"},
      {"o\"ps 0123456789abcdef\n", "line 1: a name is letters, digits and . _ - @ only"},
      {"ok 0123456789abcdef\nops 0123456789abcdef\xc3\xa9\n", "line 2: a token is printable ASCII without blanks"},
  };
  for (const auto& [text, why] : refused) {
    auto parsed = parseTokens(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text, why) << text;
  }
}

// Addresses learnt while running: at most the limit, the one reached least
// lately dropped first, never one known at start; one reached again is no
// change.
TEST(LearntAddresses, AreBoundedAndDropTheLeastLatelyReachedNeverTheStartOnes) {
  LearntAddresses learnt(3);
  learnt.knownAtStart(at("192.0.2.1"));
  auto texts = [&] {
    std::vector<std::string> out;
    for (const Address& a : learnt.snapshot().addresses) out.push_back(a.text());
    return out;
  };
  struct Step {
    const char* reached;
    bool fresh;
    const char* dropped;  // "" for none
  };
  const Step steps[] = {
      {"192.0.2.1", false, ""},        {"192.0.2.2", true, ""},  {"2001:db8::2", true, ""},
      {"192.0.2.3", true, ""},         {"192.0.2.2", false, ""},  // reached again: now the latest
      {"::ffff:192.0.2.3", false, ""},  // the same address, mapped
      {"192.0.2.4", true, "2001:db8::2"}, {"192.0.2.5", true, "192.0.2.2"},
      {"192.0.2.1", false, ""},
  };
  for (const Step& step : steps) {
    const std::uint64_t before = learnt.version();
    auto outcome = learnt.learn(at(step.reached));
    EXPECT_EQ(outcome.fresh, step.fresh) << step.reached;
    EXPECT_EQ(outcome.dropped ? outcome.dropped->text() : "", step.dropped) << step.reached;
    // The version moves only when an address is added; reaching a known one changes the order of
    // dropping but not the version.
    EXPECT_EQ(learnt.version() != before, step.fresh) << step.reached;
    EXPECT_LE(learnt.snapshot().addresses.size(), 3u);
  }
  EXPECT_EQ(texts(), (std::vector<std::string>{"192.0.2.3", "192.0.2.4", "192.0.2.5"}));
  // One learnt and then found at start is no longer counted as learnt.
  learnt.knownAtStart(at("192.0.2.4"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"192.0.2.3", "192.0.2.5"}));
  // The address has left the snapshot but is still known from the start, so it is not fresh.
  EXPECT_FALSE(learnt.learn(at("192.0.2.4")).fresh);
}

// The guard holds what was learnt the moment it is, as the fleet's etcd
// (kept with "none"), and lets go of what was dropped; with "self" too.
TEST(LearntAddresses, GuardTheMomentTheyAreLearnt) {
  for (const char* list : {"none", "self,10.0.0.0/8"}) {
    auto interfaces = []() -> Result<std::vector<InterfaceAddress>> {
      InterfaceAddress mine;
      mine.bytes = {192, 0, 2, 10};
      return std::vector<InterfaceAddress>{mine};
    };
    auto guard = Allowlist::parse(list, interfaces);
    ASSERT_TRUE(guard);
    auto learnt = std::make_shared<LearntAddresses>(2);
    guard->protect(at("198.51.100.1"), "etcd endpoint (198.51.100.1)");
    // The start address is protected by a fixed entry and also made known here, so that reaching
    // it would not use up one of the two learnt places.
    learnt->knownAtStart(at("198.51.100.1"));
    guard->protectLearnt(learnt, "etcd endpoint");
    setAllowlist(&*guard);
    auto risk = [&](const char* blocked) -> std::string {
      auto found = LockOutGuard("203.0.113.99").risk(at(blocked));
      if (!found) return "";
      return (found->controlPlane ? "control plane: " : "") + found->shown;
    };
    EXPECT_EQ(risk("198.51.100.2"), "") << list;
    learnt->learn(at("198.51.100.2"));
    EXPECT_EQ(risk("198.51.100.2"), "control plane: etcd endpoint (198.51.100.2)") << list;
    // The /30 covers .0 to .3 and so both guarded addresses; the fixed entry comes before the
    // learnt ones and is the one named.
    EXPECT_EQ(risk("198.51.100.0/30"), "control plane: etcd endpoint (198.51.100.1)") << list;
    learnt->learn(at("2001:db8::7"));
    learnt->learn(at("2001:db8::8"));  // the limit: 198.51.100.2 goes
    EXPECT_EQ(risk("198.51.100.2"), "") << list;
    EXPECT_EQ(risk("2001:db8::/64"), "control plane: etcd endpoint (2001:db8::7)") << list;
    EXPECT_EQ(risk("198.51.100.1"), "control plane: etcd endpoint (198.51.100.1)") << list;
    bool guarded = false;
    // risk() names one entry only, and for the /64 that was ::7, so ::8 is looked for in the
    // entries themselves.
    for (const auto& entry : guard->entries()) guarded |= entry.shown == "etcd endpoint (2001:db8::8)" && entry.controlPlane;
    EXPECT_TRUE(guarded) << list;
    // The installed pointer refers to this round's guard, which is destroyed when the round ends.
    setAllowlist(nullptr);
  }
}

// An endpoint named in IPv4-mapped form is the IPv4 address's: blocking
// that address, or a range around it, is refused.
TEST(LearntAddresses, AnEndpointInIpv4MappedFormIsGuardedAsItsIpv4Address) {
  auto guard = Allowlist::parse("none");
  ASSERT_TRUE(guard);
  // overlaps() keeps a mapped address apart from IPv4 ranges, so the match below depends on the
  // mapping being undone between protect() and risk().
  guard->protect(at("::ffff:198.51.100.9"), "etcd endpoint (198.51.100.9)");
  setAllowlist(&*guard);
  for (const char* blocked : {"198.51.100.9", "198.51.100.0/24"}) {
    auto found = LockOutGuard("203.0.113.99").risk(at(blocked));
    ASSERT_TRUE(found) << blocked;
    EXPECT_TRUE(found->controlPlane) << blocked;
    EXPECT_EQ(found->shown, "etcd endpoint (198.51.100.9)") << blocked;
  }
  setAllowlist(nullptr);
}

// Learnt from many threads while others read the guard: never more than
// the limit, never without the start-time address.
TEST(LearntAddresses, TakeManyThreadsAtOnce) {
  auto guard = Allowlist::parse("none");
  ASSERT_TRUE(guard);
  auto learnt = std::make_shared<LearntAddresses>(8);
  guard->protect(at("198.51.100.1"), "etcd endpoint (198.51.100.1)");
  learnt->knownAtStart(at("198.51.100.1"));
  guard->protectLearnt(learnt, "etcd endpoint");
  std::atomic<int> fresh{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Address a = at("10.0.0.1");
        a.bytes[2] = static_cast<std::uint8_t>(t);
        a.bytes[3] = static_cast<std::uint8_t>(i % 16);
        if (learnt->learn(a).fresh) ++fresh;
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto entries = guard->current();
        // Nine is the eight learnt at most plus the start address, which must stay in front in
        // every list a reader gets.
        if (entries->size() > 9 || entries->front().shown != "etcd endpoint (198.51.100.1)") wrong = true;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(wrong);
  EXPECT_EQ(learnt->snapshot().addresses.size(), 8u);
  EXPECT_GE(fresh.load(), 64);  // every address once at least
  EXPECT_EQ(guard->current()->size(), 9u);
}

}  // namespace
