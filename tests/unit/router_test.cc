/*
 * Checks the path functions on their own, then a Router with three routes, then the functions that
 * write JSON answers. The fixture's handlers note their name and path variable in its fields, and
 * serve clears these before each request, so an empty name afterwards means that no handler ran.
 * Requests and responses are plain objects in memory.
 */
#include "http/router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(DecodePath, PercentEscapes) {
  EXPECT_EQ(decodePath("/a%20b"), "/a b");
  // Decoding takes hex digits of either case and resolves nothing: the dots and the doubled slash
  // stay for cleanPath.
  EXPECT_EQ(decodePath("/%2e%2E/%2F"), "/../\x2f");
  EXPECT_EQ(decodePath("/a+b"), "/a+b");
  // The length is given because a string built from the literal alone would end at the zero byte.
  EXPECT_EQ(decodePath("/%00"), std::string("/\0", 2));
  EXPECT_EQ(decodePath("/%"), std::nullopt);
  EXPECT_EQ(decodePath("/%4"), std::nullopt);
  EXPECT_EQ(decodePath("/%zz"), std::nullopt);
  EXPECT_EQ(decodePath("/%4g"), std::nullopt);
}

TEST(CleanPath, CanonicalForms) {
  // One slash at the end is kept and repeated ones are merged; going up from the root stays there.
  // In /a/./b/../../c/ the two steps up remove b and then a, leaving /c/. Names that merely begin
  // with dots are ordinary segments.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"flushchain", "/flushchain"},
      {"//flushchain", "/flushchain"},
      {"/flushchain/", "/flushchain/"},
      {"/flushchain//", "/flushchain/"},
      {"/./flushchain", "/flushchain"},
      {"/addip/../flushchain", "/flushchain"},
      {"/addip/..", "/"},
      {"/addip/../", "/"},
      {"/../..", "/"},
      {"/a/./b/../../c/", "/c/"},
      {"/addip/1.2.3.4", "/addip/1.2.3.4"},
      {"/addip/...", "/addip/..."},
      {"/addip/.a", "/addip/.a"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(cleanPath(path), clean) << path;
}

TEST(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(escapePath("/addip/1.2.3.4"), "/addip/1.2.3.4");
  EXPECT_EQ(escapePath("/a b"), "/a%20b");
  EXPECT_EQ(escapePath("/a?b#c%"), "/a%3Fb%23c%25");
  // Left as they are, these bytes would end the line of a header that carried the path.
  EXPECT_EQ(escapePath("/\r\n"), "/%0D%0A");
  EXPECT_EQ(escapePath("/~x:@!$&'()*+,;="), "/~x:@!$&'()*+,;=");
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](std::string name) {
      // The name is captured by value, since record has returned by the time a handler runs.
      return [this, name](HttpRequest& req, HttpResponse& res) {
        called = name;
        // /flushchain has no such variable, and its cases expect an empty string for it.
        variable = req.var("ipaddress");
        res.body = "ok";
      };
    };
    router.handle("GET", "/addip/{ipaddress}", record("add"));
    router.handle("GET", "/removeip/{ipaddress}", record("remove"));
    router.handle("GET", "/flushchain", record("flush"));
  }

  HttpResponse serve(std::string method, std::string target) {
    called.clear();
    variable.clear();
    HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    HttpResponse response;
    router.serve(request, response);
    return response;
  }

  Router router;
  std::string called, variable;
};

TEST_F(RouterTest, Dispatch) {
  struct Case {
    std::string method, target;
    int status;
    std::string handler, variable, location;
  };
  // The path is judged before the method: an unclean one is redirected even for POST, an unknown
  // one is 404, and 405 needs a known path. Matching works on the decoded path, so 1%2F2 becomes
  // two segments and finds no route, while ..%2Fflushchain becomes a step up, is cleaned to
  // /flushchain and redirected with its query kept. Methods and paths are compared with their
  // case.
  const Case cases[] = {
      {"GET", "/flushchain", 200, "flush", "", ""},
      {"GET", "/flushchain?x=1", 200, "flush", "", ""},
      {"GET", "/addip/1.2.3.4", 200, "add", "1.2.3.4", ""},
      {"GET", "/removeip/abc", 200, "remove", "abc", ""},
      {"GET", "/addip/a%20b", 200, "add", "a b", ""},
      {"GET", "/addip/%3A%3A1", 200, "add", "::1", ""},
      {"GET", "http://host:8082/flushchain", 200, "flush", "", ""},
      {"GET", "/flushchain/", 404, "", "", ""},
      {"GET", "/FLUSHCHAIN", 404, "", "", ""},
      {"GET", "/addip/", 404, "", "", ""},
      {"GET", "/addip", 404, "", "", ""},
      {"GET", "/addip/1.2.3.4/5", 404, "", "", ""},
      {"GET", "/addip/1%2F2", 404, "", "", ""},
      {"GET", "/", 404, "", "", ""},
      {"GET", "/flushchainx", 404, "", "", ""},
      {"POST", "/flushchain", 405, "", "", ""},
      {"HEAD", "/flushchain", 405, "", "", ""},
      {"get", "/flushchain", 405, "", "", ""},
      {"DELETE", "/addip/1.2.3.4", 405, "", "", ""},
      {"POST", "/nothing", 404, "", "", ""},
      {"GET", "//flushchain", 301, "", "", "/flushchain"},
      {"GET", "/addip/../flushchain", 301, "", "", "/flushchain"},
      {"GET", "/addip/..%2Fflushchain?a=b", 301, "", "", "/flushchain?a=b"},
      {"GET", "/./x%20y", 301, "", "", "/x%20y"},
      {"POST", "//flushchain", 301, "", "", "/flushchain"},
      {"GET", "flushchain", 301, "", "", "/flushchain"},
      {"GET", "/addip/%zz", 400, "", "", ""},
  };
  for (const Case& c : cases) {
    HttpResponse res = serve(c.method, c.target);
    std::string where = c.method + " " + c.target;
    EXPECT_EQ(res.status, c.status) << where;
    EXPECT_EQ(called, c.handler) << where;
    EXPECT_EQ(variable, c.variable) << where;
    // header gives a null pointer for a missing field, which counts here as the empty location.
    const std::string* location = res.header("Location");
    EXPECT_EQ(location ? *location : "", c.location) << where;
    if (c.status == 301 || c.status == 405) {
      EXPECT_EQ(res.body, "") << where;
    }
  }
}

TEST_F(RouterTest, NotFoundGoesThroughTheErrorWriter) {
  HttpResponse res = serve("GET", "/nothing");
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(*res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*res.header("X-Content-Type-Options"), "nosniff");
}

TEST(Answers, JSONBodiesAndTheErrorWriter) {
  HttpResponse ok;
  ok.setHeader("Content-Type", "application/json");
  answerSuccess(ok, "flushed");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"success\":\"flushed\"}\n");
  // Set as Content-Type and found in lower case: names are looked up without regard to case.
  EXPECT_EQ(*ok.header("content-type"), "application/json");

  HttpResponse failed;
  failed.setHeader("Content-Type", "application/json");
  answerError(failed, 500, "error with iptables");
  EXPECT_EQ(failed.status, 500);
  // One line end belongs to the JSON text, the second is added after it.
  EXPECT_EQ(failed.body, "{\"error\":\"error with iptables\"}\n\n");
  EXPECT_EQ(*failed.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*failed.header("X-Content-Type-Options"), "nosniff");
  // Two headers, not three: the error's content type replaced the JSON one set before.
  EXPECT_EQ(failed.headers.size(), 2u);
}

// Whatever bytes a value holds, the body is JSON that gives them back.
TEST(Answers, EveryValueComesOutAsValidJSON) {
  // Holds every byte below 0x20, the zero byte included; JSON allows none of them raw in a string.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  struct Case {
    std::string value, back;
  };
  const Case cases[] = {
      {controls, controls},
      {"quote \" and backslash \\", "quote \" and backslash \\"},
      {"line 1: caf\xc3\xa9 \x7f", "line 1: caf\xc3\xa9 \x7f"},
      {"cut \xc3 and \xff", "cut \xef\xbf\xbd and \xef\xbf\xbd"},  // not UTF-8: U+FFFD
  };
  for (const Case& c : cases) {
    const std::string body = oneMemberJSON("error", c.value);
    ASSERT_EQ(body.back(), '\n');
    // The closing line end is itself below 0x20 and is left out. The cast matters where char is
    // signed: the bytes of the accented letter would be negative and fail.
    for (char b : body.substr(0, body.size() - 1))
      EXPECT_GE(static_cast<unsigned char>(b), 0x20) << "a raw control byte in " << body;
    // With false as the third argument a parse error gives a discarded value instead of an
    // exception, so the next check can print the body.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << body;
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed["error"].get<std::string>(), c.back) << body;
  }
  EXPECT_EQ(oneMemberJSON("success", "added"), "{\"success\":\"added\"}\n");
}

}  // namespace
