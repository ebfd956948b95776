// OpenSSL contexts built from the TLS settings; used inside platform/http only.
#pragma once

#include "platform/http/error.h"
#include "platform/http/tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string_view>
#include <vector>

namespace platform::http::detail {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TlsIdentityData {
  std::vector<X509Ptr> chain;
  PkeyPtr key;
};

struct CertificateData {
  std::vector<X509Ptr> certificates;
};

std::expected<std::shared_ptr<boost::asio::ssl::context>, Error> make_client_context(
    const TlsConfig& config);

// A server context from PEM texts; with `client_ca_pem` set, clients are asked
// for a certificate signed by it, and refused without one when `require_client_cert`.
std::expected<std::shared_ptr<boost::asio::ssl::context>, Error> make_server_context(
    std::string_view cert_chain_pem, std::string_view key_pem, std::string_view client_ca_pem,
    bool require_client_cert);

// The text of OpenSSL's most recent error (and clears its queue).
std::string openssl_error_text(std::string_view fallback);

}  // namespace platform::http::detail
