// Request targets through decoding, cleaning and route matching.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string target(reinterpret_cast<const char*>(data), size);

  static Router* router = [] {
    auto* r = new Router;
    auto check = [](HttpRequest& req, HttpResponse&) {
      if (req.var("ipaddress").find('/') != std::string::npos) std::abort();
    };
    r->handle("GET", "/addip/{ipaddress}", check);
    r->handle("GET", "/removeip/{ipaddress}", check);
    r->handle("GET", "/flushchain", [](HttpRequest&, HttpResponse&) {});
    return r;
  }();
  HttpRequest request{"GET", target, {}, {}, {}, {}};
  HttpResponse response;
  router->serve(request, response);
  if (response.status != 200 && response.status != 301 && response.status != 400 &&
      response.status != 404)
    std::abort();

  // Cleaning is idempotent and yields an absolute path without empty segments.
  std::string clean = cleanPath(target);
  if (cleanPath(clean) != clean || clean.empty() || clean[0] != '/') std::abort();
  if (clean.find("//") != std::string::npos) std::abort();
  // What a redirect names decodes back to the path it was made from.
  auto decoded = decodePath(escapePath(target));
  if (!decoded || *decoded != target) std::abort();
  return 0;
}
