/*
 * Owning pointers for libcurl's easy, multi, list and URL handles, each deleter calling the
 * clean-up that matches its handle when the pointer is reset or destroyed.
 */
#pragma once
// libcurl's handles, each freed by its own clean-up call.
#include <curl/curl.h>

#include <memory>

namespace mavrel::net {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
// Frees every node of the list, not only the first.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

}  // namespace mavrel::net
