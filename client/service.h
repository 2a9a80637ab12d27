// The service as zaruvuductl speaks to it: requests with the bearer token,
// answers sorted into what a script acts on (the exit codes).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/settings.h"
#include "http/http_client.h"
#include "util/result.h"

// kUnreachable also when the request went out but no answer came in time
// (the change may or may not have been made: the message says so).
enum ExitCode : int { kDone = 0, kRefused = 1, kUsage = 2, kUnreachable = 3, kInterrupted = 130 };

// How long a request may take unless --request-timeout says: one address,
// or what takes long on a large chain (a bulk piece, the listing, a flush).
enum class Wait { kShort, kLong };
inline constexpr std::chrono::seconds kShortWait{30};
inline constexpr std::chrono::seconds kLongWait{300};

struct Answer {
  bool reached = false;  // false: no answer (Answer::text says why)
  bool late = false;     // not reached because the answer did not come in time
  bool foreign = false;  // not reached because what answered is not the service
  int status = 0;
  std::string body;      // the body, as sent (when not handed over)
  std::string text;      // the service's error text for a refusal, or why it was not reached
  // 202: a fleet committed the change, this host's firewall does not
  // hold it yet; the change stands.
  bool ok() const { return reached && (status == 200 || status == 202); }
  // 0 for a success, 1 for a refusal, 3 for no answer (none at all, or
  // none in time) or a 5xx (or an answer not the service's).
  int exitCode() const;
};

// A 200 or 202 whose body is not the service's JSON ({"success": ...}) is
// not a success: another server, or a proxy's page.
void checkSuccess(Answer& answer);

// The service's words in an answer that is not a success: the "error"
// member of its JSON, else the body's first line.
std::string errorText(int status, const std::string& body);

class ServiceClient {
 public:
  // Reads the token file and the TLS files; a usage error otherwise.
  static Result<std::unique_ptr<ServiceClient>> create(const Settings& settings);

  // A GET that changes nothing (/blocked, /metrics) or one address; a
  // success is checked to be the service's answer (but for a sink's).
  Answer get(const std::string& target, const HttpClient::BodySink& sink = {}, Wait wait = Wait::kShort);
  // A bulk piece.
  Answer post(const std::string& target, const std::string& body);
  const std::string& url() const { return url_; }

 private:
  Answer call(const std::string& method, const std::string& target, const std::string& body,
              const HttpClient::BodySink& sink, Wait wait);
  std::unique_ptr<HttpClient> http_;
  std::optional<std::chrono::seconds> wait_;  // --request-timeout, for every request
  HttpClient::Headers headers_;
  std::string url_;
};

// An address or range in a request path: what is not plainly part of one
// is percent-encoded.
std::string pathEscaped(const std::string& text);
