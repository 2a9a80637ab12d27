// The kernel's nftables through libnftables, in-process.
//
// libnftables shares global state (with libxtables among others), so one
// context serves the whole process, one command text at a time. Each call
// is one netlink transaction: all of it takes effect, or none.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.h"

struct nft_ctx;

class Nft {
 public:
  virtual ~Nft() = default;
  // Runs the commands; the library's output, or an error with its messages.
  virtual Result<std::string> run(std::string_view commands) = 0;
  // Lets go of what the library keeps between runs (its copy of the
  // ruleset, which after a large change holds every element it was given).
  virtual void release() {}
};

class LibNft : public Nft {
 public:
  LibNft();
  ~LibNft() override;
  Result<std::string> run(std::string_view commands) override;
  void release() override;

 private:
  std::mutex lock_;
  nft_ctx* ctx_;
};
