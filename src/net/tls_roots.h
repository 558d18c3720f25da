#pragma once
// The root certificate authorities that server certificates are verified against, as one OpenSSL
// store shared by every TLS connection of a client (libcurl would otherwise read a file on disk
// for each new connection).
#include <memory>
#include <string_view>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace mavrel::net {

using RootStore = std::shared_ptr<x509_store_st>;

// A store of the certificates in PEM text; throws std::runtime_error when the text holds none.
RootStore parse_root_store(std::string_view pem);

// The authorities built into the program (net/ca_bundle.h), parsed the first time a TLS connection
// needs them (a process that speaks only plain http never parses them), at most once per process
// whatever the thread, and then shared by every client of the process.
RootStore built_in_roots();

// Whether built_in_roots has parsed the store in this process.
bool built_in_roots_parsed();

}  // namespace mavrel::net
