/*
 * Empties what the firewall blocks and reports the outcome. The query is checked before the flush,
 * so a refused request changes nothing. A failure is logged here only when the back end has not
 * done so, and answered either way.
 */
#include "endpoints/flush_chain.h"

#include "endpoints/answers.h"
#include "endpoints/query.h"
#include "firewall/firewall.h"
#include "util/log.h"

void flushChain(HttpResponse& response, const HttpRequest& request) {
  response.setHeader("Content-Type", "application/json");
  logger::joined({"processing flushChain"});
  if (!queryTaken(request.query, {}, "processing flushChain", response)) return;

  auto flushed = firewall().flush();
  if (!flushed) {
    if (!loggedByBackEnd(flushed.error()))
      logger::plain({"Flushing " + firewall().flushed() + " failed. ", flushed.error().text});
    answerFirewallFailure(response, flushed.error(), "error flushing chain");
    return;
  }
  logger::joined({firewall().flushed() + " flushed."});
  answerSuccess(response, "flushed");
}
