/*
 * Looks up path variables and headers and builds the plain-text and JSON answers of handlers;
 * answerError() passes its JSON through writeError(), while answerSuccess() sets only status and
 * body.
 */
#include "http/http.h"

#include <strings.h>

#include <nlohmann/json.hpp>

namespace {
// Equal sizes are checked first, since strncasecmp reads a.size() bytes of both and a view need
// not end in a zero.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string HttpRequest::var(std::string_view name) const {
  for (const auto& [key, value] : vars)
    if (key == name) return value;
  return "";
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
  // A match keeps its place and spelling: setting "content-type" over "Content-Type" changes only
  // the value.
  for (auto& [key, old] : headers) {
    if (sameName(key, name)) {
      old = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

// The pointer leads into headers and may go stale once a header is added.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (sameName(key, name)) return &value;
  return nullptr;
}

void writeError(HttpResponse& response, int status, std::string_view text) {
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body = std::string(text) + "\n";
}

std::string oneMemberJSON(std::string_view name, std::string_view value) {
  // Control characters escaped as JSON requires; bytes that are not UTF-8
  // become U+FFFD, so that the answer is always valid JSON.
  nlohmann::json object = nlohmann::json::object();
  object[std::string(name)] = std::string(value);
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void answerSuccess(HttpResponse& response, std::string_view value) {
  response.status = 200;
  response.body = oneMemberJSON("success", value);
}

void answerError(HttpResponse& response, int status, std::string_view value) {
  // writeError replaces an earlier content type with text/plain and adds a line end after the
  // JSON's own.
  writeError(response, status, oneMemberJSON("error", value));
}
