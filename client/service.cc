/*
 * Sends requests to the service and turns whatever comes back into an Answer whose exitCode a
 * script can act on. create prepares the HTTP client, the time limit and the bearer header once;
 * get and post both go through call, which sets reached, status and text. post runs checkSuccess
 * itself, while after a get that is up to the caller, because the listing and the metrics carry no
 * "success" member.
 */
#include "client/service.h"

#include <nlohmann/json.hpp>

#include "util/duration.h"

int Answer::exitCode() const {
  if (!reached || status >= 500) return kUnreachable;
  return status == 200 || status == 202 ? kDone : kRefused;
}

std::string errorText(int status, const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  // The parse above does not throw: a body that is no JSON gives a value that is no object, and
  // its first line is used instead, cut to 200 bytes.
  std::string first = body.substr(0, body.find('\n'));
  while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();
  if (first.size() > 200) first.resize(200);
  return first.empty() ? "HTTP status " + std::to_string(status) : first;
}

void checkSuccess(Answer& answer) {
  if (!answer.ok()) return;
  auto j = nlohmann::json::parse(answer.body, nullptr, false);
  if (j.is_object() && j.contains("success") && j["success"].is_string()) return;
  // Clearing reached makes ok() false and exitCode() 3 although the status was 200 or 202; the
  // status is kept for the message.
  answer.reached = false;
  answer.foreign = true;
  answer.text = "the answer (HTTP status " + std::to_string(answer.status) + ") is not the service's: " +
                errorText(answer.status, answer.body);
}

Result<std::unique_ptr<ServiceClient>> ServiceClient::create(const Settings& settings) {
  std::unique_ptr<ServiceClient> client(new ServiceClient);
  if (!settings.requestTimeout.empty()) {
    auto wait = parseDuration(settings.requestTimeout);
    if (!wait) return Error{"request timeout " + settings.requestTimeout + ": not a duration (90, 90s, 5m)"};
    client->wait_ = *wait;
  }
  HttpClientOptions options;
  options.url = settings.url;
  options.ca = settings.ca;
  options.certificate = settings.cert;
  options.key = settings.key;
  auto http = HttpClient::create(options);
  if (!http) return http.error();
  client->http_ = std::move(*http);
  // For display: the URL given to the HTTP client keeps its trailing slashes, this copy loses
  // them.
  client->url_ = settings.url;
  while (!client->url_.empty() && client->url_.back() == '/') client->url_.pop_back();
  if (!settings.tokenFile.empty()) {
    auto token = readToken(settings.tokenFile);
    if (!token) return token.error();
    client->headers_.emplace_back("Authorization", "Bearer " + *token);
  }
  return client;
}

Answer ServiceClient::call(const std::string& method, const std::string& target, const std::string& body,
                           const HttpClient::BodySink& sink, Wait wait) {
  Answer answer;
  // A --request-timeout replaces both defaults; otherwise the limit is 300 s for kLong and 30 s
  // for kShort.
  const std::chrono::seconds limit = wait_ ? *wait_ : wait == Wait::kLong ? kLongWait : kShortWait;
  auto got = http_->send(method, target, headers_, body, sink, limit);
  if (!got) {
    answer.text = got.error().text;
    if (got.error().cause == kNoAnswerInTime) {
      answer.late = true;
      // Adding, removing and flushing are GETs here, so the method alone does not tell whether a
      // late answer leaves a change in doubt; the path has to be looked at too.
      const bool changes = method == "POST" || target.rfind("/addip/", 0) == 0 ||
                           target.rfind("/removeip/", 0) == 0 || target == "/flushchain";
      answer.text = "the service did not answer within " + std::to_string(limit.count()) + " s" +
                    (changes ? "; the change may have been made" : "") + " (--request-timeout)";
    }
    return answer;
  }
  answer.reached = true;
  answer.status = got->status;
  answer.body = std::move(got->body);
  if (answer.status == 202) {
    auto j = nlohmann::json::parse(answer.body, nullptr, false);
    if (j.is_object() && j.contains("success") && j["success"].is_string()) answer.text = j["success"].get<std::string>();
  } else if (answer.status != 200) {
    answer.text = errorText(answer.status, answer.body);
  }
  return answer;
}

Answer ServiceClient::get(const std::string& target, const HttpClient::BodySink& sink, Wait wait) {
  return call("GET", target, "", sink, wait);
}

Answer ServiceClient::post(const std::string& target, const std::string& body) {
  Answer answer = call("POST", target, body, {}, Wait::kLong);
  checkSuccess(answer);
  return answer;
}

std::string pathEscaped(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be undefined for isalnum and would index before hex. A
  // byte 0xC3 gives hex[12] and hex[3], so %C3.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == ':' || c == '/' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
