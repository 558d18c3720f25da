#pragma once
// The failure of a service request, and the Spanish text the user reads for it.
#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

namespace mavrel::api {

struct ApiError {
  struct SessionExpired {};
  struct Server {
    std::uint16_t status = 0;
    std::string message;  // never shortened
  };
  struct UnexpectedResponse {};
  struct NoConnection {
    std::string cause;  // at most 80 code points
    // No answer came at all: the service could not be reached or the connection was lost
    // (refused, reset, unreachable, timed out). False for an answer that could not be taken in
    // (too long, undecodable) and a request that could not be made.
    bool unreachable = false;
  };
  std::variant<SessionExpired, Server, UnexpectedResponse, NoConnection> kind;

  // Writes the error's text to the sink.
  void display(std::ostream& out) const;
  friend bool operator==(const ApiError&, const ApiError&);
};

bool operator==(const ApiError::SessionExpired&, const ApiError::SessionExpired&);
bool operator==(const ApiError::Server&, const ApiError::Server&);
bool operator==(const ApiError::UnexpectedResponse&, const ApiError::UnexpectedResponse&);
bool operator==(const ApiError::NoConnection&, const ApiError::NoConnection&);

// The error's text: "Sesión caducada. Vuelve a entrar.", "Servidor: {status} {message}",
// "Respuesta inesperada del servidor" or "Sin conexión con el servidor ({cause})".
std::string api_error_text(const ApiError& e);

}  // namespace mavrel::api
