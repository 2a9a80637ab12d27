/*
 * Runs nftables command texts through one long-lived libnftables context that buffers output and
 * errors, so run() can hand them back as strings; the mutex makes run() and release() take turns
 * on it.
 */
#include "host/nft.h"

#include <nftables/libnftables.h>

#include "util/call_timing.h"

namespace {
nft_ctx* newContext() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  return ctx;
}
}  // namespace

LibNft::LibNft() : ctx_(newContext()) {}

void LibNft::release() {
  std::lock_guard<std::mutex> hold(lock_);
  nft_ctx_free(ctx_);
  ctx_ = newContext();
}

LibNft::~LibNft() { nft_ctx_free(ctx_); }

Result<std::string> LibNft::run(std::string_view commands) {
  std::lock_guard<std::mutex> hold(lock_);
  CallTimer timed("libnftables");
  // The library wants a NUL-terminated text, which a string_view does not promise, hence the copy.
  int rc = nft_run_cmd_from_buffer(ctx_, std::string(commands).c_str());
  // Reading a buffer also empties it for the next run.
  std::string out = nft_ctx_get_output_buffer(ctx_);
  std::string err = nft_ctx_get_error_buffer(ctx_);
  if (rc != 0) {
    while (!err.empty() && err.back() == '\n') err.pop_back();
    return Error{"nft: " + (err.empty() ? std::string("failed") : err)};
  }
  return out;
}
