// Dispatches requests by method and path pattern.
//
// Before matching, the decoded path is brought to canonical form; a request
// whose path is not canonical is redirected (301) to the canonical one.
// Patterns are anchored and case-sensitive; "{name}" matches one or more
// characters other than "/". Routes are tried in registration order.
// A path that some pattern matches, with no route for the method, gets 405;
// a path that no pattern matches gets 404 "404 page not found".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

class Router {
 public:
  void handle(std::string method, std::string_view pattern, HttpHandler handler);
  void serve(HttpRequest& request, HttpResponse& response) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" marks a variable
    HttpHandler handler;
  };
  static bool match(const Route& route, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* vars);
  std::vector<Route> routes_;
};

// Percent-decoding of a path; nullopt for a malformed escape.
std::optional<std::string> decodePath(std::string_view raw);
// Canonical form: leading "/", no repeated slashes, "." and ".." resolved,
// trailing slash kept unless the result is "/".
std::string cleanPath(std::string_view path);
// Percent-encodes what may not stand in a URL path as it is.
std::string escapePath(std::string_view path);
