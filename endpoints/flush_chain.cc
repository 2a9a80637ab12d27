#include "endpoints/flush_chain.h"

#include "firewall/chain_setup.h"
#include "firewall/preamble.h"
#include "util/log.h"

void flushChain(HttpResponse& response, const HttpRequest&) {
  response.setHeader("Content-Type", "application/json");
  logger::joined({"processing flushChain"});

  auto firewall = runEndpointPreamble(response, ChainAccess::flush);
  if (!firewall) return;

  auto flushed = firewall->rules.createOrFlushChain(kFilterTable, kManagedChain);
  if (!flushed) {
    logger::plain({"Flushing " + kManagedChain + " chain failed. ", flushed.error().text});
    answerRuleFailure(response, flushed.error(), 400, "error flushing chain");
    return;
  }
  logger::joined({kManagedChain + " chain flushed."});
  answerSuccess(response, "flushed");
}
