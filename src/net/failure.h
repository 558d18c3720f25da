#pragma once
// What a person reads of a failed exchange. libcurl's descriptions are English and technical, so
// a failure is told from its code, briefly and in Spanish (texts.h), with the server's host and
// port where they help.
#include "net/request.h"
#include "net/rules.h"

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

namespace mavrel::net {

// The failure `rc` of an exchange with `server` (none: the URL could not be taken apart), told by
// the client with options `o`. `detail` is libcurl's error buffer, which tells some failures of one
// code apart (a time-out of the connection from one of the whole exchange, say).
std::string describe_failure(CURLcode rc, std::string_view detail, const std::optional<Origin>& server,
                             const ClientOptions& o);

// The failures that mean the peer could not be reached or the connection went away, as opposed to
// a reply or a request that is wrong. A TLS handshake failure is left out: it is as often a server
// that does not speak TLS there as a connection cut short.
bool lost_connection(CURLcode result);

}  // namespace mavrel::net
