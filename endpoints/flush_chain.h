// GET /flushchain: empties the managed chain, leaving it hooked.
#pragma once

#include "util/http.h"

void flushChain(HttpResponse& response, const HttpRequest& request);
