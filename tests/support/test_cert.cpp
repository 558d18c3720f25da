/*
 * Builds a P-256 key and an X.509 certificate with OpenSSL. The certificate is signed by the
 * issuer's key, or by its own key when there is no issuer. The destructor frees both, and pem()
 * turns the certificate into text through a memory BIO.
 */
#include "support/test_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace mavrel::testing {

TestCert::TestCert(const char* name, bool authority, const TestCert* issuer) {
  key = EVP_EC_gen("P-256");
  cert = X509_new();
  // Value 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), authority ? 1 : 2);
  // Valid from an hour back to an hour ahead, so small clock differences do not make it not yet
  // valid or expired.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509* signer = issuer ? issuer->cert : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the signer as issuer, so extensions that refer to the issuer can be built.
  X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
  const auto extend = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (authority) {
    extend(NID_basic_constraints, "critical,CA:TRUE");
    extend(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extend(NID_subject_alt_name, "IP:127.0.0.1");
  }
  // Signing comes last, because any change made after it would no longer match the signature.
  X509_sign(cert, issuer ? issuer->key : key, EVP_sha256());
}

TestCert::~TestCert() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

std::string TestCert::pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  // The memory buffer is not null-terminated, so the returned length bounds the copy.
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace mavrel::testing
