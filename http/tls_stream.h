// A TLS connection over the server's socket, as a Beast synchronous
// stream (only synchronous calls are made), and what its handshake tells
// of the client.
#pragma once

#include <string>

#include <boost/asio/ssl.hpp>

#include "http/socket_stream.h"

class TlsStream {
 public:
  TlsStream(SocketStream& socket, boost::asio::ssl::context& context) : socket_(socket), tls_(socket, context) {}
  void setDeadline(SocketStream::Clock::time_point deadline) { socket_.setDeadline(deadline); }
  void handshake(boost::system::error_code& ec) { tls_.handshake(boost::asio::ssl::stream_base::server, ec); }
  SSL* native() { return tls_.native_handle(); }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return tls_.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return tls_.write_some(buffers, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return tls_.read_some(buffers);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return tls_.write_some(buffers);
  }

 private:
  SocketStream& socket_;
  boost::asio::ssl::stream<SocketStream&> tls_;
};

// The subject of the client's certificate, in RFC 2253 form ("" for none).
std::string certificateSubject(SSL* ssl);
// Why a handshake refused the client's certificate, or "" when the failure
// was something else (a client that went away, spoke no TLS, timed out).
std::string certificateRefusal(SSL* ssl, const boost::system::error_code& ec);
