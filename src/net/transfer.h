#pragma once
// One transfer of the HTTP client, from the request handed in to the reply: its state, the easy
// handle set up for each step (a request and the redirects it follows), and libcurl's callbacks,
// which run on the client's network thread (net/http.cpp).
#include "net/curl_handles.h"
#include "net/request.h"
#include "net/rules.h"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace mavrel::net {

// Whoever waits for a transfer's end, with its type erased. complete() is called once, from the
// network thread (or from the caller's thread when a request fails before it is queued).
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(boost::system::error_code ec, Response r) = 0;
};

// Everything one transfer needs while the network thread runs it. libcurl points at it
// (CURLOPT_PRIVATE and the callbacks' user data), so it never moves: it lives behind a unique_ptr
// from its creation to its end. A transfer may take several steps (a request and the redirects it
// follows); each step runs the easy handle anew, configured from the fields below.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::uint64_t id = 0;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::unique_ptr<Completion> done;
  const ClientOptions* options = nullptr;  // the client's, which outlive every transfer
  x509_store_st* roots = nullptr;          // the client's own root store (it outlives every transfer);
                                           // none: the built-in authorities

  // The request as this step sends it.
  Method method = Method::Get;
  std::string url;
  std::vector<Header> caller_headers;
  std::optional<OriginHeader> origin_header;  // the request's; added where a step's origin is its
  // Of the request's own URL, taken apart only once a redirect needs it (first_origin() in
  // transfer.cpp): most requests are never redirected.
  Origin first_origin;
  bool first_origin_known = false;
  ProxyEnv proxies;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int redirects = 0;  // followed so far

  SlistPtr headers;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::optional<std::string> own_error;  // a failure of ours that libcurl only sees as an abort

  // The request body: none, held whole, or pulled frame by frame from the stream.
  bool has_body = false;
  std::string body_text;
  std::unique_ptr<BodyStream> stream;
  std::uint64_t body_length = 0;
  std::uint64_t body_offset = 0;  // bytes handed to libcurl so far
  std::span<const std::uint8_t> frame;
  std::size_t frame_pos = 0;
  bool whole_frame = false;  // the stream handed its whole body at once: `frame` is all of it
  bool paused = false;  // the stream had nothing ready; it calls its resume function when it has

  // The reply of this step. Header blocks come one by one (an interim 1xx, then the final reply);
  // their lines are collected as they arrive.
  Response response;
  bool final_seen = false;  // the final reply's head has arrived whole
  std::vector<Header> head;  // the headers of the block being read; the final reply's once final_seen
  int final_status = 0;
  std::optional<std::string> redirect_to;  // the reply is a redirect that will be followed
  int redirect_status = 0;
  bool body_cut = false;  // the body was cut at the client's limit (OverLimit::KeepStart)
  // The request's reader, asked once per final reply whether it takes the body.
  std::unique_ptr<BodyReader> reader;
  bool reader_asked = false;
  bool reading = false;         // the final reply's body goes to the reader
  std::uint64_t read_out = 0;   // bytes the reader has taken
  bool reader_stopped = false;  // the reader wanted no more: the reply counts as whole

  // Keeps the client's Activity told that this transfer is under way, until it ends.
  struct Watch {
    Activity* activity = nullptr;
    bool unanswered = false;  // it ended for want of an answer
    Watch() = default;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
      if (activity) activity->ended(!unanswered);
    }
  } watch;

  // Last, so that it is cleaned up before anything it points at.
  EasyPtr easy;
};

// Takes the request into the transfer. Returns a failure text when it cannot be formed.
std::optional<std::string> accept_request(Transfer& t, Request& req);

// Sets the easy handle up for the transfer's current step: the settings every transfer shares,
// then the step's own. Returns a failure text when the step cannot start.
std::optional<std::string> configure(Transfer& t);

// Turns the transfer into the next step of its redirect. Returns a failure text when the redirect
// cannot be followed.
std::optional<std::string> next_step(Transfer& t);

// The failure of a step that ended with `rc`, for a person.
std::string describe_failure(CURLcode rc, const Transfer& t);

}  // namespace mavrel::net
