#include "endpoints/blocked.h"

#include <malloc.h>

#include "endpoints/answers.h"
#include "endpoints/query.h"
#include "firewall/firewall.h"
#include "util/log.h"

namespace {
// What the listing gathers before it writes: a few hundred entries.
constexpr size_t kPieceBytes = 16 * 1024;
// A long listing leaves many freed small blocks (netlink messages, their
// parsed elements) behind: the pages go back to the system.
Status listAndGiveBack(const BlockedHandler& each) {
  Status listed = firewall().list(each);
  ::malloc_trim(0);
  return listed;
}

}  // namespace

void listBlocked(HttpResponse& response, const HttpRequest& request) {
  response.setHeader("Content-Type", "application/json");
  logger::joined({"processing listBlocked"});
  if (!queryTaken(request.query, {}, "processing listBlocked", response)) return;
  response.stream = [](HttpResponse& answer, const BodyWriter& write) {
    std::string piece = "{\"blocked\":[";
    bool first = true, written = false, gone = false;
    auto listed = listAndGiveBack([&](const BlockedEntry& entry) {
      piece += first ? "" : ",";
      first = false;
      piece += "{\"address\":\"" + entry.address.text() + "\"";
      if (entry.expiresIn) piece += ",\"expires\":" + std::to_string(entry.expiresIn->count());
      piece += "}";
      if (piece.size() >= kPieceBytes) {
        written = true;
        gone = !write(piece);
        piece.clear();
      }
      return !gone;
    });
    if (!listed) {
      if (!loggedByBackEnd(listed.error())) logger::joined({"error listing blocked addresses", listed.error().text});
      if (written) return false;  // the client sees the body cut
      if (loggedByBackEnd(listed.error()) || listed.error().cause == kListingsBusy)
        answerFirewallFailure(answer, listed.error(), "error listing blocked addresses");
      else
        answerError(answer, 500, "error listing blocked addresses");
      return true;
    }
    if (gone) return false;
    piece += "]}\n";
    if (!written) {
      answer.body = std::move(piece);  // small: one answer with its length
      return true;
    }
    return write(piece);
  };
}
