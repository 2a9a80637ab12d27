// POST /addip and POST /removeip: many addresses at once, for loading a
// feed. The body has one address or range a line, optionally followed by
// a timeout (adds only, as with ?timeout=) and a comment (from a word that
// starts with "#" to the line's end); blank lines and lines whose first
// word starts with "#" are skipped. Every line is checked before anything
// changes: one bad line refuses the whole body with its line number. An
// address given more than once is changed (and logged) once.
#pragma once

#include <cstddef>

#include "http/http.h"

// The body limit of these two routes only: a million lines of IPv4 with a
// timeout each, with room to spare.
inline constexpr size_t kBulkBodyBytes = 48 * 1024 * 1024;
// The bulk bodies held at once, all together: four whole ones. A request
// that finds no room waits a few seconds for it, then is answered 503
// with Retry-After.
inline constexpr size_t kBulkBodiesBytes = 4 * kBulkBodyBytes;

// Both take the body out of the request.
void addIPAddresses(HttpResponse& response, HttpRequest& request);
void removeIPAddresses(HttpResponse& response, HttpRequest& request);
