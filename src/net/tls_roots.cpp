/*
 * Turns PEM text into a shared OpenSSL certificate store, and builds the program's built-in store
 * lazily, at most once, for use from any thread.
 */
#include "net/tls_roots.h"

#include "net/ca_bundle.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <exception>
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
      // Items without a certificate are skipped, and a certificate the store does not accept is
      // not counted.
      if (info->x509 && X509_STORE_add_cert(store.get(), info->x509) == 1) ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  if (added == 0) throw std::runtime_error("the root certificate authorities cannot be read");
  return store;
}

namespace {

std::once_flag built_in_once;
RootStore built_in_store;  // set once, under built_in_once
std::atomic<bool> built_in_done{false};

}  // namespace

RootStore built_in_roots() {
  // If parsing throws, std::call_once leaves the flag unset, so a later call tries again.
  std::call_once(built_in_once, [] {
    built_in_store = parse_root_store(ca_bundle());
    // Set only after the store is assigned; this release pairs with the acquire in
    // built_in_roots_parsed.
    built_in_done.store(true, std::memory_order_release);
  });
  return built_in_store;
}

bool built_in_roots_parsed() { return built_in_done.load(std::memory_order_acquire); }

}  // namespace mavrel::net
