#pragma once
// URLs taken apart and resolved by libcurl's own URL parser, the one the transfer sends them with,
// so that the rules (net/rules.h) see a URL exactly as it goes out. No connection is made.
#include "net/rules.h"

#include <optional>
#include <string>
#include <string_view>

namespace mavrel::net {

// The origin of a URL of any scheme; none for one that cannot be taken apart.
std::optional<Origin> origin_of(const std::string& url);

// The absolute URL a Location value leads to from `base`, resolved the way libcurl does it; none
// when either cannot be taken apart.
std::optional<std::string> resolve(const std::string& base, const std::string& location);

// The origin of an http or https URL as "scheme://host:port": scheme and host in lower case, the
// port filled in from the scheme when the URL has none. None for a URL that is not http or https,
// or that cannot be taken apart.
std::optional<std::string> web_origin(std::string_view url);

}  // namespace mavrel::net
