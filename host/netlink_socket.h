// The netfilter netlink socket the nftables code speaks over (libmnl), and
// the two exchanges it makes: a request with its answers, and a batch of
// changes, one transaction.
//
// The kernel reads a batch out of one message of the socket: a batch begun
// in one send and ended in another is thrown away (its end answered
// EINVAL), so a batch is built whole before it is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/result.h"

struct mnl_socket;
struct nlmsghdr;

std::uint32_t nextNetlinkSeq();

class NetlinkSocket {
 public:
  // An open, bound socket; its errors answered with their header only.
  static Result<NetlinkSocket> open();
  NetlinkSocket(NetlinkSocket&& other) noexcept : socket_(other.socket_), answers_(std::move(other.answers_)) {
    other.socket_ = nullptr;
  }
  NetlinkSocket& operator=(NetlinkSocket&& other) noexcept;
  ~NetlinkSocket();

  // Sends one request and runs the callback (a mnl_cb_t) on every answer
  // until the kernel's last word. Errors' causes: "missing" (ENOENT),
  // "interrupted" (EINTR: the kernel marked the dump NLM_F_DUMP_INTR, or
  // the callback set it), "broken" (the socket is not to be used again).
  // acrossCommits: a dump the kernel marks as interrupted by a commit
  // goes on as if it were not (the caller learns itself whether what it
  // reads was touched).
  using Callback = int (*)(const nlmsghdr*, void*);
  Status exchange(nlmsghdr* request, std::uint32_t seq, Callback callback, void* data, bool acrossCommits = false);
  // Sends a batch in one message (the send buffer made to hold it) and
  // reads the kernel's errors for it. Causes: "missing" (ENOENT),
  // "changed" (ERESTART: the ruleset is not of the generation the batch
  // named), "broken".
  Status sendBatch(const char* bytes, size_t size);

 private:
  explicit NetlinkSocket(mnl_socket* socket) : socket_(socket) {}
  // Room for the kernel's answers, read in turn; kept between calls and
  // never cleared (only what a read fills is looked at).
  static constexpr size_t kAnswerRoom = 64 * 1024;
  char* answers();
  mnl_socket* socket_;
  std::unique_ptr<char[]> answers_;
};

// A batch's bytes: its begin, messages put one after the other, its end.
// A large one is kept in a mapping of its own that grows as needed and is
// given back to the system whole when the batch goes (leaving no heap
// behind).
class NetlinkBatch {
 public:
  // generation: the ruleset's generation the batch is for (0: any); the
  // kernel refuses the batch when another has been committed since.
  explicit NetlinkBatch(std::uint32_t seq, std::uint32_t generation = 0);
  NetlinkBatch(const NetlinkBatch&) = delete;
  ~NetlinkBatch();
  std::uint32_t seq() const { return seq_; }
  // The generation the batch is for, made another (a batch begun with
  // one only).
  void setGeneration(std::uint32_t generation);
  // Room for one message, built by build(char* at) -> nlmsghdr*, at most
  // kMessageRoom bytes. The first `most` bytes of the room are cleared
  // before (libmnl leaves an attribute's padding as it finds it): the
  // most the message can take, when the caller knows it.
  static constexpr size_t kMessageRoom = 64 * 1024;
  template <class Build>
  void put(Build build, size_t most = kMessageRoom) {
    char* at = room(kMessageRoom);
    clear(at, most);
    const nlmsghdr* nlh = build(at);
    commit(nlh);
  }
  void end();
  // Calls each(nlmsghdr*) for every message put, in order, to be changed
  // in place (its length kept).
  void forEachMessage(const std::function<void(nlmsghdr*)>& each);
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // How many messages between begin and end.
  size_t messages() const { return messages_; }

 private:
  char* room(size_t bytes);
  void clear(char* at, size_t most);
  void commit(const nlmsghdr* nlh);
  // Up to this size on the heap (a request's few messages, below the size
  // malloc would map itself); past it, the mapping.
  static constexpr size_t kSmall = 120 * 1024;
  // The most a batch's begin (with its generation) or end takes.
  static constexpr size_t kFramingBytes = 64;
  std::uint32_t seq_;
  std::unique_ptr<char[]> small_;
  bool mapped_ = false;
  char* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0, messages_ = 0;
};
