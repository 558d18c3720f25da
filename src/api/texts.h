#pragma once
// What a person reads of the service client, all in one place (Spanish): the four failures of a
// service request (ApiError), and the server messages that the client words itself.
#include <string>
#include <string_view>

namespace mavrel::api::texts {

// The failures of a request. The page takes a text that holds "Sesión caducada" for a session
// that has run out, whoever reports it.
inline constexpr char session_expired[] = "Sesión caducada. Vuelve a entrar.";
std::string server(int status, std::string_view message);  // "Servidor: {status} {message}"
inline constexpr char unexpected_response[] = "Respuesta inesperada del servidor";
std::string no_connection(std::string_view cause);  // "Sin conexión con el servidor ({cause})"

// A sign-in refused: the server's message for the e-mail address and password, and for too many
// attempts.
inline constexpr char wrong_credentials[] = "Email o contraseña incorrectos";
inline constexpr char too_many_attempts[] = "Demasiados intentos, espera un minuto";

// A redirect that is not followed, as the message of its reply: where it leads.
inline constexpr char redirect_without_target[] = "redirección sin destino";
std::string redirects_to(std::string_view origin);
inline constexpr char redirects_away[] = "redirige fuera del servicio";

}  // namespace mavrel::api::texts
