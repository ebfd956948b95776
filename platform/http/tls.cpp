// Also the one translation unit that compiles asio's TLS implementation.
#include <boost/asio/ssl/impl/src.hpp>

#include "platform/http/tls.h"
#include "platform/http/tls_context.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>

namespace platform::http {
namespace asio = boost::asio;
using detail::PkeyPtr;
using detail::X509Ptr;

namespace detail {

// Takes the oldest entry of OpenSSL's per-thread error queue and then empties the queue, so one
// failure cannot leak into the text of a later one. The fallback is returned when nothing is
// queued, as when a caller refuses input that OpenSSL itself accepted.
std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace detail

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

std::unexpected<Error> tls_error(std::string message) {
  return std::unexpected(Error{ErrorKind::Tls, std::move(message)});
}

struct PemBlock {
  std::string label;
  std::vector<unsigned char> der;
};

// Every PEM block of the text in order; text between blocks is ignored.
std::expected<std::vector<PemBlock>, Error> read_blocks(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return tls_error("out of memory");
  std::vector<PemBlock> blocks;
  // The end of the text is recognised by an error code below, so errors left by earlier calls must
  // be gone first.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      // PEM_read_bio reports running out of blocks as a missing start line, which makes this the
      // normal way out. Text without a single block ends here too and gives an empty list, which
      // both from_pem functions turn into an error of their own.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return tls_error(
          fmt::format("malformed PEM block: {}", detail::openssl_error_text("unreadable block")));
    }
    // The owners are set up before the next return, so the buffers are freed on a refusal as well
    // as at the end of each pass; `name` and `data` stay usable until then.
    std::unique_ptr<char, OpensslFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpensslFree> d(data);
    // Headers such as DEK-Info mark an encrypted body in the traditional format. PEM_read_bio does
    // not decrypt, so the bytes would not parse as DER later.
    if (header != nullptr && header[0] != '\0') {
      return tls_error(fmt::format("PEM block {:?} carries encryption headers", name));
    }
    blocks.push_back({name, std::vector<unsigned char>(data, data + len)});
  }
  return blocks;
}

std::expected<X509Ptr, Error> parse_certificate(const PemBlock& block) {
  const unsigned char* p = block.der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
  // d2i_X509 moves `p` past the bytes it used, so comparing it with the end of the block catches
  // extra bytes after a well-formed certificate. OpenSSL queues no error in that case, hence the
  // fallback text.
  if (!cert || p != block.der.data() + block.der.size()) {
    return tls_error(
        fmt::format("malformed certificate: {}", detail::openssl_error_text("trailing data")));
  }
  return cert;
}

std::expected<PkeyPtr, Error> parse_key(const PemBlock& block) {
  const unsigned char* p = block.der.data();
  const long len = static_cast<long>(block.der.size());
  EVP_PKEY* key = nullptr;
  // The two traditional labels name the algorithm, so the key type is passed explicitly. A
  // "PRIVATE KEY" block carries its algorithm inside, where d2i_AutoPrivateKey finds it.
  if (block.label == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  } else if (block.label == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  } else {
    key = d2i_AutoPrivateKey(nullptr, &p, len);
  }
  if (key == nullptr) {
    return tls_error(fmt::format("malformed {} block: {}", block.label,
                                 detail::openssl_error_text("unreadable key")));
  }
  return PkeyPtr(key);
}

}  // namespace

// Sorts the blocks by label and checks how they fit together only at the end, so the key may stand
// before, between or after the certificates; order matters only within each kind.
std::expected<TlsIdentity, Error> TlsIdentity::from_pem(std::string_view pem) {
  auto blocks = read_blocks(pem);
  if (!blocks) return std::unexpected(blocks.error());
  auto data = std::make_shared<detail::TlsIdentityData>();
  for (const auto& block : *blocks) {
    if (block.label == "CERTIFICATE") {
      auto cert = parse_certificate(block);
      if (!cert) return std::unexpected(cert.error());
      data->chain.push_back(std::move(*cert));
    } else if (block.label == "RSA PRIVATE KEY" || block.label == "PRIVATE KEY" ||
               block.label == "EC PRIVATE KEY") {
      auto key = parse_key(block);
      if (!key) return std::unexpected(key.error());
      // Assigning frees a key stored earlier. That key has still been parsed, so a malformed one
      // fails the whole identity even when a good one follows.
      data->key = std::move(*key);
    } else if (block.label == "ENCRYPTED PRIVATE KEY") {
      return tls_error("encrypted private keys are not supported");
    } else {
      return tls_error(fmt::format("unexpected PEM block {:?} in identity", block.label));
    }
  }
  if (data->chain.empty()) return tls_error("no certificate found in identity");
  if (!data->key) return tls_error("no private key found in identity");
  // The emptiness check above guarantees that front() exists. Only this first certificate is
  // compared with the key, so a chain that starts with the issuer is refused here.
  if (X509_check_private_key(data->chain.front().get(), data->key.get()) != 1) {
    ERR_clear_error();
    return tls_error("private key does not match the identity's certificate");
  }
  TlsIdentity identity;
  identity.data_ = std::move(data);
  return identity;
}

std::expected<TrustedCertificate, Error> TrustedCertificate::from_pem(std::string_view pem) {
  auto blocks = read_blocks(pem);
  if (!blocks) return std::unexpected(blocks.error());
  auto data = std::make_shared<detail::CertificateData>();
  for (const auto& block : *blocks) {
    if (block.label != "CERTIFICATE") {
      return tls_error(fmt::format("unexpected PEM block {:?} in certificate", block.label));
    }
    auto cert = parse_certificate(block);
    if (!cert) return std::unexpected(cert.error());
    data->certificates.push_back(std::move(*cert));
  }
  if (data->certificates.empty()) return tls_error("no certificate found");
  TrustedCertificate out;
  out.data_ = std::move(data);
  return out;
}

namespace detail {

namespace {

// The leaf must go in first: OpenSSL attaches chain certificates to the context's current
// certificate and checks the private key against it. These calls take references of their own, so
// the identity keeps its ownership and can serve several contexts.
std::expected<void, Error> use_identity(SSL_CTX* ctx, const TlsIdentityData& identity) {
  if (SSL_CTX_use_certificate(ctx, identity.chain.front().get()) != 1) {
    return tls_error(openssl_error_text("cannot use the identity's certificate"));
  }
  for (std::size_t i = 1; i < identity.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, identity.chain[i].get()) != 1) {
      return tls_error(openssl_error_text("cannot use the identity's chain"));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, identity.key.get()) != 1) {
    return tls_error(openssl_error_text("cannot use the identity's key"));
  }
  return {};
}

// The system's trusted roots, read when a first context needs them and kept
// for the process: reading the bundle takes tens of milliseconds, and every
// client context shares the one store (OpenSSL locks it inside).
struct SystemRoots {
  X509_STORE* store = nullptr;
  std::string error;
};

const SystemRoots& system_roots() {
  // A function-local static is initialised once even when threads race to it. A failure is kept as
  // well: later calls get the same error and do not try again.
  static const SystemRoots roots = [] {
    SystemRoots out;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr || X509_STORE_set_default_paths(store) != 1) {
      out.error = openssl_error_text("cannot load the system's root certificates");
      X509_STORE_free(store);
      return out;
    }
    out.store = store;
    return out;
  }();
  return roots;
}

// A context's own store (it adds roots of its own) starts from the shared
// roots: their certificates by reference and the same hashed-folder lookup,
// so the bundle is not read again.
std::expected<void, Error> copy_system_roots(const SystemRoots& roots, X509_STORE* store) {
  // get1 returns a new stack with a reference to each certificate, so both are released below
  // whether or not the copy worked.
  STACK_OF(X509)* certs = X509_STORE_get1_all_certs(roots.store);
  if (certs == nullptr) return tls_error(openssl_error_text("cannot read the system's roots"));
  bool ok = true;
  for (int i = 0; ok && i < sk_X509_num(certs); ++i) {
    ok = X509_STORE_add_cert(store, sk_X509_value(certs, i)) == 1;
  }
  sk_X509_pop_free(certs, X509_free);
  X509_LOOKUP* folder = ok ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
  if (folder == nullptr || X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT) != 1) {
    return tls_error(openssl_error_text("cannot load the system's root certificates"));
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, Error> make_client_context(
    const TlsConfig& config) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (config.verify_certificates) {
    if (config.use_system_roots) {
      const SystemRoots& roots = system_roots();
      if (roots.store == nullptr) return tls_error(roots.error);
      if (config.extra_roots.empty()) {
        // Without extra roots the shared store is attached by reference in place of the context's
        // own. With extra roots it must not be, because the loop below would add them to the store
        // that other client contexts use.
        SSL_CTX_set1_cert_store(native, roots.store);
      } else if (auto copied = copy_system_roots(roots, SSL_CTX_get_cert_store(native)); !copied) {
        return std::unexpected(copied.error());
      }
    }
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (const auto& extra : config.extra_roots) {
      for (const auto& cert : extra.data().certificates) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
          // A certificate that is already in the store may be reported as an error. It is trusted
          // either way, so that one error is dropped and the loop goes on.
          const unsigned long err = ERR_peek_last_error();
          if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
            return tls_error(openssl_error_text("cannot add a trusted certificate"));
          }
          ERR_clear_error();
        }
      }
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  }
  if (config.identity) {
    if (auto used = use_identity(native, config.identity->data()); !used) {
      return std::unexpected(used.error());
    }
  }
  return ctx;
}

std::expected<std::shared_ptr<asio::ssl::context>, Error> make_server_context(
    std::string_view cert_chain_pem, std::string_view key_pem, std::string_view client_ca_pem,
    bool require_client_cert) {
  // The newline keeps the key's BEGIN marker on its own line when the certificate text lacks a
  // final newline. Parsing both as one identity also brings the check that key and leaf match.
  auto identity = TlsIdentity::from_pem(fmt::format("{}\n{}", cert_chain_pem, key_pem));
  if (!identity) return std::unexpected(identity.error());
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (auto used = use_identity(native, identity->data()); !used) {
    return std::unexpected(used.error());
  }
  if (!client_ca_pem.empty()) {
    auto ca = TrustedCertificate::from_pem(client_ca_pem);
    if (!ca) return std::unexpected(ca.error());
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    for (const auto& cert : ca->data().certificates) {
      X509_STORE_add_cert(store, cert.get());
      // The store decides which client certificates verify; this list only tells clients which
      // issuers are accepted, so that they can pick a certificate.
      SSL_CTX_add_client_CA(native, cert.get());
    }
    ERR_clear_error();
    int mode = SSL_VERIFY_PEER;
    // SSL_VERIFY_PEER alone asks for a certificate but lets a client without one connect; a
    // certificate that is sent must verify in both modes.
    if (require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(native, mode, nullptr);
  }
  return ctx;
}

}  // namespace detail
}  // namespace platform::http
