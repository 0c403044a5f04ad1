/*
 * Makes throwaway TLS material with OpenSSL: P-256 keys, a self-signed authority and leaf
 * certificates that the authority signs, all passed around as PEM text. The helpers read or write
 * PEM and hold raw OpenSSL objects in unique_ptr holders, and any failing OpenSSL call throws
 * through check. The constructor builds the authority, writes its certificate to ca.pem, signs the
 * loopback identity and points SSL_CERT_FILE at the file. The destructor puts the earlier value
 * back, or removes the variable when there was none.
 */
#include "support/test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace velmor::testing {
namespace {

// Deleters so that unique_ptr frees each OpenSSL object with its matching free function on every
// exit, including a throw from check.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// Each call makes a new elliptic-curve key on the P-256 curve, so the authority and each leaf get
// keys of their own.
Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The extension is freed before the add result is checked, so a throw from check does not leak it.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, "extension");
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(added == 1, "adding an extension");
}

// A certificate for `key`; self-signed when `issuer` is null, else signed by the issuer.
Cert make_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca, const std::string& alt_names) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version value 2 means X.509 v3, which the extensions added below need.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 16-byte random serial positive, so its encoding stays within 16
  // bytes.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr,
        "serial");
  BN_free(number);
  // The certificate is valid from an hour ago until a week from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("velmor tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate names itself as issuer; a leaf names the authority's subject.
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1,
        "issuer");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context's issuer is the authority when there is one, else the certificate itself, so the
  // key identifiers below resolve against the signing certificate.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // An authority may only sign certificates and revocation lists. A leaf is a TLS server
  // certificate whose host names go in the subject alternative names, which hostname checks read.
  if (is_ca) {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, alt_names.c_str());
  }
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // Only a signed leaf carries an authority key identifier, taken through the context from the
  // authority's subject key identifier.
  if (issuer) add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  // Signed with the issuer's key, or with the certificate's own key when it is self-signed.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Copies the memory BIO's buffer into a string, because the buffer belongs to the BIO and is freed
// with it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM of a certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM of a key");
  return bio_text(bio.get());
}

Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "reading a certificate");
  return cert;
}

Key read_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "reading a key");
  return key;
}

std::string alt_names_text(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& entry : names) {
    if (!out.empty()) out += ",";
    const bool typed = entry.rfind("DNS:", 0) == 0 || entry.rfind("IP:", 0) == 0;
    out += typed ? entry : "DNS:" + entry;
  }
  return out;
}

// A leaf identity signed by the authority (the chain holds the leaf alone: the authority is
// the trust anchor).
TlsIdentity sign_leaf(const std::string& ca_cert_pem, const std::string& ca_key_pem,
                      const std::vector<std::string>& names) {
  const Cert ca = read_cert(ca_cert_pem);
  const Key ca_key = read_key(ca_key_pem);
  const Key key = make_key();
  // The common name is the first entry as given, prefix and all, or "server" when no names are
  // given.
  const std::string first = names.empty() ? "server" : names.front();
  const Cert leaf = make_cert(first, key.get(), ca.get(), ca_key.get(), false, alt_names_text(names));
  return {cert_pem(leaf.get()), key_pem(key.get())};
}

std::pair<std::string, std::string> make_authority(const std::string& name) {
  const Key key = make_key();
  const Cert cert = make_cert(name, key.get(), nullptr, nullptr, true, {});
  return {cert_pem(cert.get()), key_pem(key.get())};
}

const std::vector<std::string> kLoopbackNames = {"IP:127.0.0.1", "DNS:localhost"};

}  // namespace

// ca_file_ can use dir_ here because dir_ is declared first and so is built first.
TestCertificates::TestCertificates() : ca_file_(dir_.path() / "ca.pem") {
  std::tie(ca_cert_pem_, ca_key_pem_) = make_authority("velmor test authority");
  {
    std::ofstream out(ca_file_, std::ios::binary);
    out << ca_cert_pem_;
    check(static_cast<bool>(out), "writing ca.pem");
  }
  server_ = sign_leaf(ca_cert_pem_, ca_key_pem_, kLoopbackNames);
  // The earlier value is kept so that the destructor can restore it.
  if (const char* previous = std::getenv("SSL_CERT_FILE")) previous_cert_file_ = previous;
  ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
}

TestCertificates::~TestCertificates() {
  if (previous_cert_file_) {
    ::setenv("SSL_CERT_FILE", previous_cert_file_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

TlsIdentity TestCertificates::issue(const std::vector<std::string>& names) const {
  return sign_leaf(ca_cert_pem_, ca_key_pem_, names);
}

// The throwaway authority's certificate is never written out or trusted, so a client fails to
// verify this leaf even though its names match the loopback address.
TlsIdentity TestCertificates::untrusted() {
  const auto [cert, key] = make_authority("untrusted authority");
  return sign_leaf(cert, key, kLoopbackNames);
}

}  // namespace velmor::testing
