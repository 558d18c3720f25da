/*
 * Turns a failed transfer's libcurl code into a message for the user, and says which codes mean
 * the peer gave no answer. describe_failure picks a text by code, narrowing some codes by how
 * libcurl's error detail begins and naming the origin or the client's limits where they help;
 * lost_connection is a plain yes or no over codes.
 */
#include "net/failure.h"

#include "net/texts.h"

namespace mavrel::net {

std::string describe_failure(CURLcode rc, std::string_view detail, const std::optional<Origin>& origin,
                             const ClientOptions& o) {
  // Gives "host:port", or "?" without an origin; a failed lookup names the host alone.
  const std::string host = origin ? origin->host + ":" + origin->port : std::string("?");
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return texts::host_not_found(origin ? origin->host : std::string("?"));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return texts::proxy_not_found;
    case CURLE_COULDNT_CONNECT:
      return texts::cannot_connect(host);
    case CURLE_OPERATION_TIMEDOUT:
      // One code covers three time-outs, told apart by the detail's opening words: the low-speed
      // abort reports the speed limit and its time, a wait for lookup or connection names the
      // origin, and anything else gives the total time-out.
      if (detail.starts_with("Operation too slow"))
        return texts::too_slow(static_cast<std::size_t>(o.low_speed_limit), o.low_speed_time.count());
      if (detail.starts_with("Connection timed out") || detail.starts_with("Resolving timed out") ||
          detail.starts_with("Failed to connect"))
        return texts::connect_timed_out(host);
      return texts::timed_out(o.total_timeout);
    case CURLE_PEER_FAILED_VERIFICATION:
    // An unreadable CA file is reported as a certificate fault too.
    case CURLE_SSL_CACERT_BADFILE:
      return texts::bad_certificate(host);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return texts::tls_failed(host);
    case CURLE_SEND_ERROR:
      return texts::cut_while_sending;
    case CURLE_RECV_ERROR:
      if (detail.starts_with("Too large response headers")) return texts::reply_headers_too_large;
      return texts::cut_while_receiving;
    case CURLE_GOT_NOTHING:
      return texts::closed_without_reply;
    case CURLE_PARTIAL_FILE:
      return texts::reply_incomplete;
    case CURLE_BAD_CONTENT_ENCODING:
      return texts::bad_compression;
    case CURLE_OUT_OF_MEMORY:
      // libcurl reports a header line beyond its 100 KB limit this way too.
      return texts::header_too_large_or_no_memory;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return texts::unsupported_protocol;
    case CURLE_URL_MALFORMAT:
      return texts::malformed_address;
    case CURLE_WEIRD_SERVER_REPLY:
      return texts::not_http;
    case CURLE_PROXY:
      return texts::proxy_failed;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return texts::http2_failed(host);
    case CURLE_SEND_FAIL_REWIND:
      return texts::cannot_send_again;
    default:
      // Other codes give their number.
      return texts::network_failure(static_cast<int>(rc));
  }
}

bool lost_connection(CURLcode result) {
  // True for lookups, connections, time-outs and transfers cut or left incomplete; a TLS, URL or
  // protocol fault gives false.
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

}  // namespace mavrel::net
