#pragma once
// The server's certificate: PEM files given on the command line (as an ACME
// client writes them), or, for a try-out, a local certificate authority and
// a certificate for the listen host, made on first start in the state folder
// and reused after.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace quorvel::server {

struct CertificateFiles {
  std::string certificate;  // the chain, leaf first
  std::string key;
};

// The authority's certificate in the state folder: what a client trusts.
std::string local_ca_path(const std::string& state_dir);

// Makes (or reuses) `DIR/ca.pem` with its key and a server certificate for
// `host` signed by it. A certificate made for another host is made again.
std::expected<CertificateFiles, std::string> ensure_local_certificate(const std::string& state_dir,
                                                                       const std::string& host);

// A TLS server context (TLS 1.2 and up) with this certificate and key, checked
// to belong together.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> load_tls_context(const CertificateFiles& files);

}  // namespace quorvel::server
