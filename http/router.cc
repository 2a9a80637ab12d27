/*
 * Turns a request's target into a decoded path, brings that to canonical form and hands the
 * request to the first route whose method and segments both fit. serve() drives this: it splits
 * off the query, decodes, compares the path with what cleanPath() makes of it, and then walks the
 * routes, which handle() stored already split. Cleaning and matching work on decoded text, so an
 * escaped slash separates segments just as a plain one does. A step that cannot go on fills in the
 * response and returns.
 */
#include "http/router.h"

#include <strings.h>

namespace {

std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // At the last segment slash is npos, and substr cuts the oversized count down to what is left.
    // "/a/" gives "", "a" and "", so a trailing slash counts as a segment when routes are matched.
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

bool isVariable(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path part of a request target, in origin form ("/a?b") or absolute
// form ("http://host/a?b").
std::string_view targetPath(std::string_view target) {
  // The query goes first, so that a slash inside it cannot be taken for the start of the path when
  // nothing follows the host.
  target = target.substr(0, target.find('?'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        ::strncasecmp(target.data(), scheme.data(), scheme.size()) == 0) {
      size_t slash = target.find('/', scheme.size());
      return slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  return target;
}

}  // namespace

std::optional<std::string> decodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Two digits must follow the percent sign: for "%2", i + 2 is 2, equal to the size, and the
    // path is refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  for (std::string_view segment : splitSegments(path)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // At the root there is nothing left to remove, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string clean;
  for (std::string_view segment : kept) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  if (path.back() == '/') clean += '/';
  return clean;
}

std::string escapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  static const std::string_view kKept = "-._~!$&'()*+,;=:@/";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index: the byte 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 kKept.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

void Router::handle(std::string method, std::string_view pattern, HttpHandler handler) {
  Route route{std::move(method), std::string(pattern), {}, std::move(handler)};
  for (std::string_view segment : splitSegments(pattern)) route.segments.emplace_back(segment);
  routes_.push_back(std::move(route));
}

bool Router::match(const Route& route, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>* vars) {
  std::vector<std::string_view> segments = splitSegments(path);
  if (segments.size() != route.segments.size()) return false;
  // Collected apart, so that a route which fails at a later segment leaves *vars as it was.
  std::vector<std::pair<std::string, std::string>> found;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (isVariable(want)) {
      // Keeps "/a/" from fitting "/a/{name}" with an empty value.
      if (segments[i].empty()) return false;
      found.emplace_back(want.substr(1, want.size() - 2), std::string(segments[i]));
    } else if (segments[i] != want) {
      return false;
    }
  }
  *vars = std::move(found);
  return true;
}

void Router::serve(HttpRequest& request, HttpResponse& response) const {
  std::string_view target = request.target;
  size_t question = target.find('?');
  request.query = question == std::string_view::npos ? "" : std::string(target.substr(question + 1));

  auto decoded = decodePath(targetPath(target));
  if (!decoded) {
    writeError(response, 400, "400 Bad Request");
    return;
  }
  request.path = std::move(*decoded);

  std::string canonical = cleanPath(request.path);
  // escapePath() encodes "%" and "?" as well, so the Location decodes back to exactly this
  // canonical path, and following the redirect does not lead to another one.
  if (canonical != request.path) {
    std::string location = escapePath(canonical);
    if (!request.query.empty()) location += "?" + request.query;
    response.status = 301;
    response.setHeader("Location", std::move(location));
    response.body.clear();
    return;
  }

  std::string allowed;
  for (const Route& route : routes_) {
    std::vector<std::pair<std::string, std::string>> vars;
    if (!match(route, request.path, &vars)) continue;
    if (route.method == request.method) {
      request.vars = std::move(vars);
      request.route = route.pattern;
      route.handler(request, response);
      return;
    }
    if (allowed.find(route.method) == std::string::npos)
      allowed += (allowed.empty() ? "" : ", ") + route.method;
  }
  if (!allowed.empty()) {
    response.status = 405;
    response.setHeader("Allow", allowed);
    response.body.clear();
    return;
  }
  writeError(response, 404, "404 page not found");
}
