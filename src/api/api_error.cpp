/*
 * Turns an ApiError into the text the user reads by visiting its variant with one lambda per kind,
 * and compares errors by kind and fields; api_error_text collects display's output into a string.
 */
#include "api/api_error.h"

#include "api/texts.h"

#include <sstream>

namespace mavrel::api {

namespace {
// Merges the lambdas' call operators into one object, so std::visit picks the one matching each
// alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

void ApiError::display(std::ostream& out) const {
  std::visit(Overload{
                 [&](const SessionExpired&) { out << texts::session_expired; },
                 [&](const Server& s) { out << texts::server(s.status, s.message); },
                 [&](const UnexpectedResponse&) { out << texts::unexpected_response; },
                 [&](const NoConnection& n) { out << texts::no_connection(n.cause); },
             },
             kind);
}

// Variant equality first compares the held alternative, then calls the alternative's operator==
// below.
bool operator==(const ApiError& a, const ApiError& b) { return a.kind == b.kind; }
bool operator==(const ApiError::SessionExpired&, const ApiError::SessionExpired&) { return true; }
// Two Server errors are equal only when both status and message match.
bool operator==(const ApiError::Server& a, const ApiError::Server& b) {
  return a.status == b.status && a.message == b.message;
}
bool operator==(const ApiError::UnexpectedResponse&, const ApiError::UnexpectedResponse&) { return true; }
bool operator==(const ApiError::NoConnection& a, const ApiError::NoConnection& b) {
  return a.cause == b.cause && a.unreachable == b.unreachable;
}

std::string api_error_text(const ApiError& e) {
  std::ostringstream out;
  e.display(out);
  return out.str();
}

}  // namespace mavrel::api
