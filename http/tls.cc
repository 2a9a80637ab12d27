/*
 * Builds TLS contexts for servers and clients from PEM files, and keeps a server's context up to
 * date as its files change. Both builders read the files into memory, load the certificate chain
 * before the key, check that the two belong together, and turn a failure into an error that says
 * which file was at fault. TlsContexts holds the current server context under a lock and compares
 * file stamps to decide when to build another. Connections share a context by pointer, so a
 * replaced one lives on until its last holder lets go.
 */
#include "http/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "util/regular_file.h"

namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL's reason for the last failure, with what was being done.
Error sslFailure(const std::string& doing, const boost::system::error_code& ec) {
  std::string why = ec ? ec.message() : "unknown error";
  // The oldest entry in this thread's queue is usually more precise than ec, so it replaces that
  // message when there is one.
  unsigned long queued = ERR_get_error();
  if (queued != 0) {
    char text[256];
    ERR_error_string_n(queued, text, sizeof text);
    why = text;
  }
  // The queue outlives this call; entries left in it would be reported as the reason for some
  // later, unrelated failure.
  ERR_clear_error();
  return Error{doing + ": " + why};
}


// The subjects of the PEM certificates in text, for the list of CAs the
// server names to clients.
STACK_OF(X509_NAME)* subjectsOf(const std::string& text) {
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  // Reading ends at the first block that yields no certificate, and the end of the text counts as
  // such a failure. That leaves an error in the queue, which is cleared below. The name is
  // duplicated because the original is freed with its certificate. The caller owns the returned
  // stack.
  while (X509* certificate = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr) {
    if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(certificate))) sk_X509_NAME_push(names, name);
    X509_free(certificate);
  }
  BIO_free(in);
  ERR_clear_error();
  return names;
}

}  // namespace

Result<std::string> readTlsFile(const std::string& path) {
  auto file = RegularFile::open(path);
  if (!file) return file.error();
  return file->readAll(kTlsFileBytes);
}

Result<std::string> readKeyFile(const std::string& path) {
  auto file = RegularFile::open(path);
  if (!file) return file.error();
  // Asked of the file already opened, and before any of the key is read.
  if (auto kept = file->keptFromOthers(); !kept) return kept.error();
  return file->readAll(kTlsFileBytes);
}

Result<std::shared_ptr<ssl::context>> makeServerContext(const TlsFiles& files) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                       ssl::context::single_dh_use);
  // No session cache on the server: resumption goes by tickets, which need
  // no shared state. OpenSSL's cache is one table under one lock that every
  // new session takes, and that it walks whole to expire entries: under many
  // new connections the threads queue on it.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // Read here, not by OpenSSL: only regular files, never a blocking open.
  auto certificate = readTlsFile(files.certificate);
  if (!certificate) return prefixed("reading the certificate " + files.certificate + ": ", certificate.error());
  auto key = readKeyFile(files.key);
  if (!key) return prefixed("reading the key " + files.key + ": ", key.error());
  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(*certificate), ec);
  if (ec) return sslFailure("reading the certificate " + files.certificate, ec);
  context->use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
  // Wiped before ec is looked at, so that a key which failed to parse does not stay in memory
  // either.
  OPENSSL_cleanse(key->data(), key->size());
  if (ec) return sslFailure("reading the key " + files.key, ec);
  if (SSL_CTX_check_private_key(native) != 1)
    return sslFailure("the key " + files.key + " does not match the certificate", {});
  // Without a client CA the verify mode is left alone, and clients are not asked for a
  // certificate.
  if (!files.clientCA.empty()) {
    auto authorities = readTlsFile(files.clientCA);
    if (!authorities) return prefixed("reading the client CA " + files.clientCA + ": ", authorities.error());
    context->add_certificate_authority(boost::asio::buffer(*authorities), ec);
    if (ec) return sslFailure("reading the client CA " + files.clientCA, ec);
    // An empty file is read without an error, and would refuse every
    // client.
    STACK_OF(X509_NAME)* subjects = subjectsOf(*authorities);
    if (sk_X509_NAME_num(subjects) == 0) {
      sk_X509_NAME_pop_free(subjects, X509_NAME_free);
      return Error{"reading the client CA " + files.clientCA + ": no certificate in it"};
    }
    // The context takes ownership of subjects, so it is not freed here. The list only tells
    // clients which CAs to choose a certificate from; what is accepted depends on the authorities
    // added above.
    SSL_CTX_set_client_CA_list(native, subjects);
    context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // Sessions resumed later were verified when they began.
    static const unsigned char kSessionContext[] = "zaruvudu";
    // With client certificates requested, OpenSSL fails the handshake of a resumed session if no
    // context id is set. The length is 8, without the terminating null.
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  }
  ERR_clear_error();
  return context;
}

std::vector<TlsContexts::Stamp> TlsContexts::stamps() const {
  std::vector<Stamp> out;
  // The order is fixed, so that two results can be compared entry by entry. A path that is empty
  // or cannot be examined keeps the default stamp, which makes a file's vanishing or coming back
  // count as a change.
  for (const std::string* path : {&files_.certificate, &files_.key, &files_.clientCA}) {
    Stamp stamp;
    struct stat st {};
    if (!path->empty() && ::stat(path->c_str(), &st) == 0) {
      stamp.mtime = st.st_mtim;
      stamp.inode = st.st_ino;
      stamp.size = st.st_size;
    }
    out.push_back(stamp);
  }
  return out;
}

Result<std::shared_ptr<TlsContexts>> TlsContexts::load(const TlsFiles& files) {
  std::shared_ptr<TlsContexts> contexts(new TlsContexts(files));
  // Taken before the files are read: one replaced in between then differs from its stamp at the
  // next look and is read again. Stamps taken afterwards would hide that change.
  contexts->stamps_ = contexts->stamps();
  auto context = makeServerContext(files);
  if (!context) return context.error();
  contexts->context_ = std::move(*context);
  contexts->lookedAt_ = std::chrono::steady_clock::now();
  return contexts;
}

std::shared_ptr<TlsContexts::Context> TlsContexts::current(std::string* problem) {
  std::lock_guard<std::mutex> hold(lock_);
  auto now = std::chrono::steady_clock::now();
  // Within a second of the last look the files are not even examined, which keeps a burst of
  // connections cheap.
  if (now - lookedAt_ < std::chrono::seconds(1)) return context_;
  lookedAt_ = now;
  auto seen = stamps();
  if (seen == stamps_) return context_;
  // Recorded before the build is tried, so files that fail are not tried again until they change.
  // If a new certificate arrives before its key, the mismatch keeps the old context, and the key's
  // arrival changes the stamps and starts another build.
  stamps_ = seen;
  auto fresh = makeServerContext(files_);
  if (!fresh) {
    if (problem) *problem = fresh.error().text;
    // *problem is written on a failed build alone, so a caller that reuses the string has to empty
    // it first.
    return context_;
  }
  context_ = std::move(*fresh);
  return context_;
}

Result<std::unique_ptr<ssl::context>> makeClientContext(const std::string& ca, const std::string& certificate,
                                                        const std::string& key) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  boost::system::error_code ec;
  // Read here, not by OpenSSL: only regular files, never a blocking open.
  if (!ca.empty()) {
    auto authorities = readTlsFile(ca);
    if (!authorities) return prefixed("CA file " + ca + ": ", authorities.error());
    STACK_OF(X509_NAME)* names = subjectsOf(*authorities);
    // The names serve just to count certificates here, since a file without any would be added
    // without an error.
    const bool none = sk_X509_NAME_num(names) == 0;
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    if (none) return Error{"CA file " + ca + ": no certificate in it"};
    context->add_certificate_authority(boost::asio::buffer(*authorities), ec);
    if (ec) return sslFailure("CA file " + ca, ec);
  } else {
    // The system's store is a fallback: a CA file, when given, is used instead of it and not in
    // addition.
    context->set_default_verify_paths(ec);
    if (ec) return Error{"the system's CA certificates: " + ec.message()};
  }
  context->set_verify_mode(ssl::verify_peer);
  // The key is looked at only along with a certificate; given alone, it is ignored without an
  // error.
  if (!certificate.empty()) {
    auto chain = readTlsFile(certificate);
    if (!chain) return prefixed("certificate file " + certificate + ": ", chain.error());
    context->use_certificate_chain(boost::asio::buffer(*chain), ec);
    if (ec) return sslFailure("certificate file " + certificate, ec);
    auto secret = readKeyFile(key);
    if (!secret) return prefixed("key file " + key + ": ", secret.error());
    context->use_private_key(boost::asio::buffer(*secret), ssl::context::pem, ec);
    OPENSSL_cleanse(secret->data(), secret->size());
    if (ec) return sslFailure("key file " + key, ec);
    if (SSL_CTX_check_private_key(native) != 1) return Error{"key file " + key + ": does not match the certificate"};
  }
  return context;
}
