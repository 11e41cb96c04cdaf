/*
 * Builds a self-signed P-256 root in memory and signs short-lived leaf certificates with it,
 * handing results out as PEM text. The constructor and issue() take the same path: generate a key,
 * fill in the basic fields, set the issuer, add extensions, sign, then serialize. Signing comes
 * last because the signature covers all the other fields. Most OpenSSL failures surface as a
 * runtime_error naming the step.
 */
#pragma once
// A certificate authority made at test time, and server certificates it
// issues (by default for localhost and 127.0.0.1). Nothing is read from or
// written to disk unless a test asks for a file.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

struct PemPair {
  // The key is unencrypted PEM, so a server can load it without a passphrase.
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name = "PELORINE test CA") : key_(make_key()), cert_(X509_new()) {
    init(cert_.get(), name, key_.get());
    // Issuer equal to subject marks this as a root; init() must have set the subject first.
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    extend(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    extend(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" derives the identifier from the public key, so init() has to run first. Leaves copy
    // this identifier as their authority key identifier.
    extend(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    sign(cert_.get(), key_.get());
    cert_pem_ = to_pem(cert_.get());
  }

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate with these subject alternative names
  // ("DNS:localhost", "IP:127.0.0.1", ...).
  PemPair issue(const std::vector<std::string>& alt_names = {"DNS:localhost", "IP:127.0.0.1"},
                const std::string& name = "localhost") const {
    // Each certificate gets its own key; the root's key_ is used only to sign it.
    Key key = make_key();
    Cert leaf(X509_new());
    init(leaf.get(), name, key.get());
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(cert_.get()));
    extend(cert_.get(), leaf.get(), NID_basic_constraints, "critical,CA:FALSE");
    extend(cert_.get(), leaf.get(), NID_key_usage, "critical,digitalSignature");
    extend(cert_.get(), leaf.get(), NID_ext_key_usage, "serverAuth");
    extend(cert_.get(), leaf.get(), NID_subject_key_identifier, "hash");
    // "keyid:always" makes the extension fail if the issuer has no subject key identifier, which
    // the constructor added to the root.
    extend(cert_.get(), leaf.get(), NID_authority_key_identifier, "keyid:always");
    std::string sans;
    for (const auto& n : alt_names) sans += (sans.empty() ? "" : ",") + n;
    if (!sans.empty()) extend(cert_.get(), leaf.get(), NID_subject_alt_name, sans);
    sign(leaf.get(), key_.get());
    return PemPair{to_pem(leaf.get()), key_pem(key.get())};
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
  };
  struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
  };
  using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
  using Cert = std::unique_ptr<X509, CertFree>;

  static void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
  }
  static Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
  }
  static void init(X509* cert, const std::string& name, EVP_PKEY* key) {
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert, 2) == 1, "version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the encoded serial within 16 bytes: a first byte of 0xFF becomes
    // 0x7F, where DER would otherwise put a zero byte in front to keep the number positive.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Starting an hour in the past tolerates a clock slightly behind; the end lies 604800 seconds,
    // seven days, ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    check(X509_set_pubkey(cert, key) == 1, "public key");
  }
  static void extend(X509* issuer, X509* subject, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // The context supplies the keys and identifiers that values such as "hash" and "keyid" are
    // computed from. The root passes itself as both issuer and subject.
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // The certificate stores its own copy, so the extension is still freed here.
    X509_add_ext(subject, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signature"); }
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the text is copied before the caller frees
    // the BIO.
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
  }
  static std::string to_pem(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return drain(bio.get());
  }
  static std::string key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return drain(bio.get());
  }

  Key key_;
  Cert cert_;
  std::string cert_pem_;
};

}  // namespace testing_support
