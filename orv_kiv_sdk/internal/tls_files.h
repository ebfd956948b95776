// Reading the PEM files of the TLS settings: the extra trusted root and the
// client identity that the public-cloud client presents.
#pragma once

#include <string>

#include "orv_kiv_sdk/error.h"
#include "platform/http/tls.h"

namespace orv_kiv_sdk::internal {

// The whole file; "open file {} error" or "read file {} error" with the
// operating system's text as the cause.
KivResult<std::string> read_whole_file(const std::string& path);

// The identity from `identity_path`, which holds the certificate chain and may
// hold the key; a non-empty `key_path` naming another file adds its key.
KivResult<platform::http::TlsIdentity> build_identity(const std::string& identity_path,
                                                      const std::string& key_path);

KivResult<platform::http::TrustedCertificate> build_certificate(const std::string& path);

}  // namespace orv_kiv_sdk::internal
