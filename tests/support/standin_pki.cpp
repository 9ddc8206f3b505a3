// TestPki: a CA and a server certificate made with OpenSSL 3 at run time, so no key material
// lives in the tree. EC P-256 keeps generation fast enough to do per test.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/standin.h"

namespace standin {
namespace {

// Validity window: started an hour ago (tolerates clock skew), ends in a day (outlives any run).
constexpr std::chrono::seconds kNotBeforeSkew = std::chrono::hours(1);
constexpr std::chrono::seconds kValidity = std::chrono::hours(24);
// RFC 5280 4.1.2.2: serial numbers up to 20 octets; 16 random bytes stay positive and unique.
constexpr int kSerialBytes = 16;

// These deleters let unique_ptr own OpenSSL objects, so what such a pointer holds is released when
// fail() throws halfway through.
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
// Freeing a file BIO also closes its file, so buffered PEM text is on disk at the latest when the
// writing function returns.
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
// X509_add_ext stores a copy, so the extension built in add_ext() still has to be freed there.
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Throws, so generation stops at the first failed step; files written before that stay in the
// directory.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("TestPki: " + what); }

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("EC key generation failed");
  return key;
}

// `value` uses OpenSSL's config syntax. The context carries issuer and subject because "hash" is
// computed from the subject's public key and "keyid" is read from the issuer's certificate, so the
// key must be set on `cert` before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail(std::string("extension ") + value);
}

// Signs a v3 certificate for `key` with `issuer_key`; `issuer` null means self-signed.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new");
  X509_set_version(cert.get(), X509_VERSION_3);

  unsigned char serial[kSerialBytes];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("RAND_bytes");
  // Clearing the top bit keeps the DER integer at 16 octets: 0xC3 becomes 0x43, while a leading
  // 0xC3 would need a zero octet in front to stay positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // The value is written into the certificate's own serial field, so `bn` remains ours to free.
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) fail("serial");
  BN_free(bn);

  // Offsets count in seconds from now: -3600 here and +86400 for the end.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -static_cast<long>(kNotBeforeSkew.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(kValidity.count()));
  if (X509_set_pubkey(cert.get(), key) != 1) fail("pubkey");

  // This is the certificate's internal name object, edited in place and not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("standin test"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be complete before it is
  // copied as the issuer.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Copies the signer's subject key identifier, which is why the CA branch adds one; "always"
    // makes a missing identifier an error.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's size, hence the test for <= 0.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) fail("sign");
  return cert;
}

// The order of `certs` is the order in the file; a server's chain file needs its own certificate
// first, then the issuer.
void write_certs(const std::string& path, std::initializer_list<X509*> certs) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
  if (!bio) fail("cannot write " + path);
  for (X509* cert : certs)
    if (PEM_write_bio_X509(bio.get(), cert) != 1) fail("cannot write " + path);
}

void write_key(const std::string& path, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("cannot write " + path);
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TestPki make(const std::string& dir, bool trusted) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) fail("cannot create " + dir + ": " + ec.message());
  TestPki pki{dir, dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};

  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "standin test CA", nullptr, nullptr, true);
  // The untrusted variant signs with a second CA of the same name that nobody is told about.
  Key signer_key = trusted ? nullptr : make_key();
  Cert signer = trusted ? nullptr : make_cert(signer_key.get(), "standin test CA", nullptr, nullptr, true);
  // ca.pem gets `ca` in both variants. In the untrusted one the issuer name matches that file but
  // the signing key does not, so verification has to fail on the key.
  X509* issuer = trusted ? ca.get() : signer.get();
  EVP_PKEY* issuer_key = trusted ? ca_key.get() : signer_key.get();

  Key server_key = make_key();
  Cert server = make_cert(server_key.get(), "localhost", issuer, issuer_key, false);

  write_certs(pki.ca_file, {ca.get()});
  if (trusted)
    write_certs(pki.cert_file, {server.get(), issuer});
  else
    write_certs(pki.cert_file, {server.get()});
  write_key(pki.key_file, server_key.get());
  return pki;
}

}  // namespace

TestPki TestPki::generate(const std::string& dir) { return make(dir, true); }

TestPki TestPki::generate_untrusted(const std::string& dir) { return make(dir, false); }

}  // namespace standin
