// The query of a request (the raw text after "?"), as the endpoints read it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

// The value of the first "NAME=VALUE" of the query (no decoding: durations
// need none), or nullopt when there is none.
std::optional<std::string> queryValue(const std::string& query, std::string_view name);

// With a back end where parameters mean something (the set back end), a
// query may hold only the parameters the route takes, each at most once:
// a misspelt one must not pass for a block without its timeout. A taken
// one needs "=VALUE"; empty pieces ("a=1&&b=2") are no parameters, and
// names are compared as sent (no decoding). Logs (after `processing`) and
// answers 400 naming the parameter, and returns false, when the query holds
// anything else; with the managed chain, where no route takes a parameter
// (and ?timeout= is refused apart), the query is not looked at.
bool queryTaken(const std::string& query, std::initializer_list<std::string_view> taken, std::string_view processing,
                HttpResponse& response);
