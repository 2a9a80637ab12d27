/*
 * Reads what OpenSSL knows of a connection's peer once a handshake has run: the certificate's
 * subject as text, and the reason a certificate was refused.
 */
#include "http/tls_stream.h"

#include <openssl/err.h>
#include <openssl/x509.h>

std::string certificateSubject(SSL* ssl) {
  // The call takes a reference of its own, so every path past the null check has to reach
  // X509_free.
  X509* certificate = SSL_get1_peer_certificate(ssl);
  if (certificate == nullptr) return "";
  std::string subject;
  if (BIO* out = BIO_new(BIO_s_mem())) {
    X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    // data points into the BIO's own memory, so the bytes are copied before BIO_free.
    if (size > 0) subject.assign(data, static_cast<size_t>(size));
    BIO_free(out);
  }
  X509_free(certificate);
  return subject;
}

std::string certificateRefusal(SSL* ssl, const boost::system::error_code& ec) {
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) return X509_verify_cert_error_string(verified);
  // The verify result is also X509_V_OK when the peer sent no certificate, so that case shows only
  // in the error's reason.
  if (ec.category() == boost::asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
    return "no client certificate";
  return "";
}
