/*
 * Opens TCP connections by trying a host's resolved addresses in turn, and reads the peer's
 * address from a connected socket. Sockets are non-blocking from the start, so connectTcp()
 * usually gets EINPROGRESS and leaves the waiting to finishConnect(), which polls until the
 * deadline.
 */
#include "http/tcp_connect.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Waits for a connect in progress; 0 or the errno it ended with.
int finishConnect(int fd, Clock::time_point deadline) {
  while (true) {
    // Worked out anew on each pass, so that a poll interrupted by a signal does not start the full
    // wait again.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return ETIMEDOUT;
    int err = 0;
    // A socket also becomes writable when its connect fails, so the outcome has to be asked for:
    // SO_ERROR is 0 once connected.
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
  }
}

}  // namespace

Result<int> connectTcp(const std::string& host, const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Error{::gai_strerror(rc)};
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    // The addresses share one deadline: a silent one can use up the time of those after it.
    if (err == EINPROGRESS) err = finishConnect(fd, deadline);
    if (err == 0) {
      ::freeaddrinfo(found);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The descriptor now belongs to the caller, who has to close it.
      return fd;
    }
    why = std::strerror(err);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return Error{"connect: " + why};
}

std::string peerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  // Stays empty for a family other than the two below.
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& six = reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr;
    // A mapped address carries the IPv4 one in the last 4 of its 16 bytes, from index 12.
    if (IN6_IS_ADDR_V4MAPPED(&six))
      ::inet_ntop(AF_INET, &six.s6_addr[12], text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &six, text, sizeof text);  // numeric, and without a zone
  }
  return text;
}
