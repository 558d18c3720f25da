#pragma once
// Text helpers of the service client that need no network: the query encoding and the trim of a
// new folder's name.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavrel::api {

// The pairs as application/x-www-form-urlencoded text, serialised the way the WHATWG URL standard
// does it: name=value joined by "&"; ASCII letters, digits and "*-._" stay, a blank becomes "+",
// every other byte becomes "%XX" with upper-case hex digits. No leading "?".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The cause carried by a connection failure: the HTTP client's description cut to its first 80
// characters (code points, never splitting one).
std::string connection_cause(std::string_view description);

// Removes leading and trailing Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). White space inside stays.
std::string trim_white_space(std::string_view s);

}  // namespace mavrel::api
