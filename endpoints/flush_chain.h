// GET /flushchain: unblocks everything the back end holds (the managed
// chain is emptied and stays hooked; the set back end's sets are emptied).
#pragma once

#include "http/http.h"

void flushChain(HttpResponse& response, const HttpRequest& request);
