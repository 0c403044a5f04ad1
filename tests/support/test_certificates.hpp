#pragma once
// Certificates made at test time for the fake platform: a certificate authority of the test's
// own, trusted through SSL_CERT_FILE, and server identities it signs. Nothing turns TLS checks
// off; a test that wants a failing handshake uses an identity for another host or one signed
// by an authority nobody trusts.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace velmor::testing {

// A certificate chain and its private key, PEM-encoded, as a TLS server presents them.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCertificates {
 public:
  // Makes a fresh authority and an identity it signs for 127.0.0.1 and localhost, writes the
  // authority to "ca.pem" in a temporary folder and points SSL_CERT_FILE there (for this
  // process and the processes it starts) while the object lives.
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  // The identity for 127.0.0.1 and localhost.
  const TlsIdentity& server() const { return server_; }
  // An identity this authority signs for other names: "DNS:name" or "IP:address" entries
  // (a bare name counts as DNS).
  TlsIdentity issue(const std::vector<std::string>& names) const;
  // An identity for 127.0.0.1 and localhost signed by an authority that nobody trusts.
  static TlsIdentity untrusted();

 private:
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::string ca_cert_pem_;
  std::string ca_key_pem_;
  TlsIdentity server_;
  std::optional<std::string> previous_cert_file_;
};

}  // namespace velmor::testing
