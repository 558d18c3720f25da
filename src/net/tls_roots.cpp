#include "net/tls_roots.h"

#include "net/ca_bundle.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>
#include <new>
#include <stdexcept>

namespace mavrel::net {

namespace {

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

}  // namespace

RootStore parse_root_store(std::string_view pem) {
  RootStore store(X509_STORE_new(), StoreDeleter{});
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!store || !in) throw std::bad_alloc();
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr);
  std::size_t added = 0;
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 && X509_STORE_add_cert(store.get(), info->x509) == 1) ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  if (added == 0) throw std::runtime_error("the root certificate authorities cannot be read");
  return store;
}

RootStore built_in_roots() {
  static std::once_flag once;
  static RootStore store;
  std::call_once(once, [] { store = parse_root_store(ca_bundle()); });
  return store;
}

}  // namespace mavrel::net
