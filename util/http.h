// What an HTTP handler sees: the request and a response to fill in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpRequest {
  std::string method;  // exactly as sent
  std::string target;  // exactly as sent ("/addip/1.2.3.4?x=1")
  std::string path;    // decoded path, set by the router
  std::string query;   // raw query (after "?"), set by the router
  std::vector<std::pair<std::string, std::string>> vars;  // path variables, decoded

  // The path variable's value, or "" when there is none.
  std::string var(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets a header, replacing any earlier value of the same name.
  void setHeader(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const;
};

using HttpHandler = std::function<void(HttpRequest&, HttpResponse&)>;

// The plain-text error answer: sets "Content-Type" to
// "text/plain; charset=utf-8" and "X-Content-Type-Options" to "nosniff",
// the status, and the text followed by one line end as the body.
void writeError(HttpResponse& response, int status, std::string_view text);

// A compact JSON object with one member and a line end: {"NAME":"VALUE"}
std::string oneMemberJSON(std::string_view name, std::string_view value);

// 200 with {"success":"VALUE"}; the content type set earlier stays.
void answerSuccess(HttpResponse& response, std::string_view value);
// {"error":"VALUE"} through writeError, with the status.
void answerError(HttpResponse& response, int status, std::string_view value);
