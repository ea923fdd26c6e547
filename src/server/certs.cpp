#include "server/certs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace quorvel::server {

namespace {

namespace fs = std::filesystem;

// Ten years: a try-out authority should not expire under a running setup.
constexpr long kLocalValiditySeconds = 10L * 365 * 24 * 3600;

std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

bool is_loopback_or_any(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  return !error && (address.is_loopback() || address.is_unspecified());
}

// The subject alternative names for `host`.
std::string alt_names(const std::string& host) {
  std::vector<std::string> names;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  if (error) {
    names.push_back("DNS:" + host);
  } else if (!address.is_unspecified()) {
    names.push_back("IP:" + address.to_string());
  }
  if (is_loopback_or_any(host)) {
    for (const char* name : {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    }
  }
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

std::expected<void, std::string> add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension == nullptr) return std::unexpected(openssl_error("certificate extension " + value));
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) return std::unexpected(openssl_error("certificate extension " + value));
  return {};
}

std::expected<Cert, std::string> make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                                                  EVP_PKEY* issuer_key, bool authority, const std::string& host) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_new();
  BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // An hour back, so that a client whose clock is a little behind accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kLocalValiditySeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("quorvel-server"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  std::expected<void, std::string> added;
  if (authority) {
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                              std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                              std::pair{NID_subject_key_identifier, "hash"}}) {
      if (added = add_extension(cert.get(), signer, nid, value); !added) return std::unexpected(added.error());
    }
  } else {
    for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                              std::pair{NID_key_usage, std::string("critical,digitalSignature,keyEncipherment")},
                              std::pair{NID_ext_key_usage, std::string("serverAuth")},
                              std::pair{NID_subject_key_identifier, std::string("hash")},
                              std::pair{NID_authority_key_identifier, std::string("keyid:always")},
                              std::pair{NID_subject_alt_name, alt_names(host)}}) {
      if (added = add_extension(cert.get(), signer, nid, value); !added) return std::unexpected(added.error());
    }
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return std::unexpected(openssl_error("signing"));
  return cert;
}

// Writes through a temporary file and a rename, so that a crash never leaves
// half a key; keys are owner-only.
template <class Write>
std::expected<void, std::string> write_pem(const fs::path& path, mode_t mode, Write&& write) {
  const fs::path temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(temporary.string() + ": " + std::strerror(errno));
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    return std::unexpected(temporary.string() + ": " + std::strerror(errno));
  }
  const bool ok = write(file) == 1;
  const bool flushed = std::fflush(file) == 0 && ::fsync(fd) == 0;
  std::fclose(file);
  if (!ok || !flushed) return std::unexpected(openssl_error("writing " + temporary.string()));
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) return std::unexpected(path.string() + ": " + error.message());
  return {};
}

// One PEM object of a file, read by `read` (PEM_read_PrivateKey, PEM_read_X509).
template <class Owner, class Read>
std::expected<Owner, std::string> read_pem(const fs::path& path, Read read) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return std::unexpected(path.string() + ": " + std::strerror(errno));
  Owner object(read(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  if (!object) return std::unexpected(openssl_error("reading " + path.string()));
  return object;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string local_ca_path(const std::string& state_dir) { return (fs::path(state_dir) / "ca.pem").string(); }

std::expected<CertificateFiles, std::string> ensure_local_certificate(const std::string& state_dir,
                                                                       const std::string& host) {
  const fs::path dir(state_dir);
  const fs::path ca_cert_path = dir / "ca.pem";
  const fs::path ca_key_path = dir / "ca-key.pem";
  const fs::path cert_path = dir / "server.pem";
  const fs::path key_path = dir / "server-key.pem";
  const fs::path host_path = dir / "server-host";

  Key ca_key;
  Cert ca_cert;
  if (fs::exists(ca_cert_path) && fs::exists(ca_key_path)) {
    auto key = read_pem<Key>(ca_key_path, PEM_read_PrivateKey);
    if (!key) return std::unexpected(key.error());
    auto cert = read_pem<Cert>(ca_cert_path, PEM_read_X509);
    if (!cert) return std::unexpected(cert.error());
    ca_key = std::move(*key);
    ca_cert = std::move(*cert);
  } else {
    ca_key.reset(EVP_EC_gen("P-256"));
    if (!ca_key) return std::unexpected(openssl_error("making a key"));
    auto cert = make_certificate(ca_key.get(), "quorvel-server local authority", nullptr, ca_key.get(), true, host);
    if (!cert) return std::unexpected(cert.error());
    ca_cert = std::move(*cert);
    auto wrote = write_pem(ca_key_path, 0600, [&](FILE* f) {
      return PEM_write_PrivateKey(f, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (!wrote) return std::unexpected(wrote.error());
    wrote = write_pem(ca_cert_path, 0644, [&](FILE* f) { return PEM_write_X509(f, ca_cert.get()); });
    if (!wrote) return std::unexpected(wrote.error());
    // A new authority makes any older server certificate useless.
    std::error_code ignored;
    fs::remove(cert_path, ignored);
  }

  const CertificateFiles files{cert_path.string(), key_path.string()};
  if (fs::exists(cert_path) && fs::exists(key_path) && read_text(host_path) == host) return files;

  Key key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("making a key"));
  auto cert = make_certificate(key.get(), host, ca_cert.get(), ca_key.get(), false, host);
  if (!cert) return std::unexpected(cert.error());
  auto wrote = write_pem(key_path, 0600, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!wrote) return std::unexpected(wrote.error());
  wrote = write_pem(cert_path, 0644, [&](FILE* f) { return PEM_write_X509(f, cert->get()); });
  if (!wrote) return std::unexpected(wrote.error());
  wrote = write_pem(host_path, 0644, [&](FILE* f) { return std::fputs(host.c_str(), f) >= 0 ? 1 : 0; });
  if (!wrote) return std::unexpected(wrote.error());
  return files;
}

namespace {

// ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, for an ECDSA or an
// RSA certificate.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> load_tls_context(const CertificateFiles& files) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle connection keeps no record buffers: they are taken again for the
  // next record, and most connections are idle most of the time.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // TLS 1.2 only with forward secrecy and an AEAD cipher; TLS 1.3's suites
  // are all of that kind and stay as OpenSSL has them.
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    return std::unexpected(std::string("no TLS 1.2 cipher of the server's list is available"));
  }
  if (SSL_CTX_use_certificate_chain_file(native, files.certificate.c_str()) != 1) {
    return std::unexpected(openssl_error("reading the certificate " + files.certificate));
  }
  if (SSL_CTX_use_PrivateKey_file(native, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(openssl_error("reading the key " + files.key));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return std::unexpected(openssl_error("the key " + files.key + " does not belong to " + files.certificate));
  }
  return context;
}

}  // namespace quorvel::server
