#pragma once
// Keys and certificates made on the spot for TLS servers on loopback: an authority of our own and
// a server certificate for "127.0.0.1" that it signs (or that signs itself).
#include <openssl/types.h>

#include <string>

namespace mavrel::testing {

// A key and a certificate for "127.0.0.1", signed by `issuer` (itself when none): an authority's
// when `authority`.
struct TestCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  TestCert(const char* name, bool authority, const TestCert* issuer);
  ~TestCert();
  // The certificate in PEM form.
  std::string pem() const;
};

}  // namespace mavrel::testing
