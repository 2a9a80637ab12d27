// The service as zaruvuductl speaks to it: requests with the bearer token,
// answers sorted into what a script acts on (the exit codes).
#pragma once

#include <memory>
#include <string>

#include "client/settings.h"
#include "http/http_client.h"
#include "util/result.h"

enum ExitCode : int { kDone = 0, kRefused = 1, kUsage = 2, kUnreachable = 3, kInterrupted = 130 };

struct Answer {
  bool reached = false;  // false: no answer (Answer::text says why)
  int status = 0;
  std::string body;      // the body, as sent (when not handed over)
  std::string text;      // the service's error text for a refusal, or why it was not reached
  // 202: a fleet committed the change, this host's firewall does not
  // hold it yet; the change stands.
  bool ok() const { return reached && (status == 200 || status == 202); }
  // 0 for a success, 1 for a refusal, 3 for no answer or a 5xx.
  int exitCode() const;
};

// The service's words in an answer that is not a success: the "error"
// member of its JSON, else the body's first line.
std::string errorText(int status, const std::string& body);

class ServiceClient {
 public:
  // Reads the token file and the TLS files; a usage error otherwise.
  static Result<std::unique_ptr<ServiceClient>> create(const Settings& settings);

  Answer get(const std::string& target, const HttpClient::BodySink& sink = {});
  Answer post(const std::string& target, const std::string& body);
  const std::string& url() const { return url_; }

 private:
  Answer call(const std::string& method, const std::string& target, const std::string& body,
              const HttpClient::BodySink& sink);
  std::unique_ptr<HttpClient> http_;
  HttpClient::Headers headers_;
  std::string url_;
};

// An address or range in a request path: what is not plainly part of one
// is percent-encoded.
std::string pathEscaped(const std::string& text);
