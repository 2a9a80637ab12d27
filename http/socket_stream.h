// A connected socket as a Beast synchronous stream whose reads and writes
// fail with timed_out once a deadline has passed.
#pragma once

#include <cerrno>
#include <chrono>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

class SocketStream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SocketStream(int fd) : fd_(fd) {}

  // What a stream layered on this one (Asio's SSL stream) asks of its
  // lowest layer. Only synchronous calls are made: the executor runs
  // nothing.
  using lowest_layer_type = SocketStream;
  using executor_type = boost::asio::io_context::executor_type;
  lowest_layer_type& lowest_layer() { return *this; }
  executor_type get_executor() {
    static boost::asio::io_context unused;
    return unused.get_executor();
  }
  int fd() const { return fd_; }
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    boost::asio::mutable_buffer buffer;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && buffer.size() == 0; ++it)
      buffer = *it;
    return transfer(POLLIN, ec, [&] { return ::recv(fd_, buffer.data(), buffer.size(), 0); });
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    // Header and body go out in one call where they fit.
    iovec parts[16];
    msghdr message{};
    message.msg_iov = parts;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && message.msg_iovlen < 16; ++it) {
      boost::asio::const_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      parts[message.msg_iovlen++] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
    }
    if (message.msg_iovlen == 0) return 0;
    // MSG_NOSIGNAL: a client that went away yields EPIPE, not SIGPIPE.
    return transfer(POLLOUT, ec, [&] { return ::sendmsg(fd_, &message, MSG_NOSIGNAL); });
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Tries the call first and waits for the socket only when it would block,
  // so a request that has already arrived costs no poll.
  template <class Op>
  size_t transfer(short events, boost::system::error_code& ec, Op op) {
    ec = {};
    while (true) {
      ssize_t n = op();
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0 && events == POLLIN) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      pollfd p{fd_, events, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  int fd_;
  Clock::time_point deadline_ = Clock::now();
};
