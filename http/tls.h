// TLS contexts for the HTTP server, made from PEM files: a certificate
// chain, its private key and, for mutual TLS, the CA that client
// certificates must be signed by. TLS 1.2 and 1.3 only.
//
// The files are looked at again (at most once a second) when a connection
// asks for the context: a renewed certificate is used for the connections
// that come after it, and the ones under way keep theirs.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>

#include "util/result.h"

// More than this is not a PEM file of certificates or a key.
inline constexpr size_t kTlsFileBytes = 1024 * 1024;

// A PEM file read whole: only a regular file, never a blocking open, at
// most kTlsFileBytes.
Result<std::string> readTlsFile(const std::string& path);
// A PEM private key, read as readTlsFile reads: refused when users other
// than its owner (and its group, to read) can read or write it.
Result<std::string> readKeyFile(const std::string& path);

struct TlsFiles {
  std::string certificate;  // PEM chain, the server's own first
  std::string key;          // PEM private key
  std::string clientCA;     // PEM CA certificates; "" when clients need none
};

class TlsContexts {
 public:
  using Context = boost::asio::ssl::context;

  // Fails with the reason when a file cannot be read or used, or the key
  // does not match the certificate.
  static Result<std::shared_ptr<TlsContexts>> load(const TlsFiles& files);

  // The context for a new connection. When the files changed and cannot
  // be used, the last good context stays, and why goes to *problem (once
  // per change of the files).
  std::shared_ptr<Context> current(std::string* problem);

  bool requiresClientCertificates() const { return !files_.clientCA.empty(); }

 private:
  struct Stamp {
    struct timespec mtime {};
    ino_t inode = 0;
    off_t size = 0;
    bool operator==(const Stamp& o) const {
      return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && inode == o.inode &&
             size == o.size;
    }
  };
  explicit TlsContexts(TlsFiles files) : files_(std::move(files)) {}
  std::vector<Stamp> stamps() const;

  const TlsFiles files_;
  std::mutex lock_;
  std::shared_ptr<Context> context_;
  std::vector<Stamp> stamps_;
  std::chrono::steady_clock::time_point lookedAt_{};
};

// The context made from the files (exposed for tests).
Result<std::shared_ptr<boost::asio::ssl::context>> makeServerContext(const TlsFiles& files);

// A client's context: TLS 1.2 or later, the peer verified by the CA file
// (the system's store when there is none), and the client certificate
// chain and its key when given. Errors name the file ("CA file PATH: why").
Result<std::unique_ptr<boost::asio::ssl::context>> makeClientContext(const std::string& ca,
                                                                     const std::string& certificate,
                                                                     const std::string& key);
