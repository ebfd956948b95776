// TLS material for the HTTP client and server: client identities and extra
// trusted roots read from PEM text, and the client's TLS settings.
#pragma once

#include "platform/http/error.h"

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::http {

namespace detail {
struct TlsIdentityData;
struct CertificateData;
}  // namespace detail

// A certificate chain (leaf first, in the order of the text) with its private
// key: RSA in PKCS #1, any key in PKCS #8, or EC in SEC 1 form. With several
// keys the last one is used.
class TlsIdentity {
 public:
  // Fails on text without a certificate or without a key, a malformed block,
  // an encrypted key, a block of another kind, or a key that does not match
  // the leaf certificate.
  static std::expected<TlsIdentity, Error> from_pem(std::string_view pem);
  const detail::TlsIdentityData& data() const { return *data_; }

 private:
  std::shared_ptr<const detail::TlsIdentityData> data_;
};

// One or more certificates to trust in addition to the system's roots.
class TrustedCertificate {
 public:
  static std::expected<TrustedCertificate, Error> from_pem(std::string_view pem);
  const detail::CertificateData& data() const { return *data_; }

 private:
  std::shared_ptr<const detail::CertificateData> data_;
};

struct TlsConfig {
  // Off: no certificate or host-name check at all (the user's explicit choice).
  bool verify_certificates = true;
  bool use_system_roots = true;
  std::vector<TrustedCertificate> extra_roots;
  std::optional<TlsIdentity> identity;
};

}  // namespace platform::http
