#pragma once
// What a person reads of the HTTP client, all in one place: short Spanish texts of failed
// exchanges (failure.cpp tells which one from libcurl's code), of requests that cannot be formed
// and redirects not followed (rules.cpp), and of a transfer's own failures (transfer.cpp). A
// `server` is "host:port".
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace mavrel::net::texts {

// Figures: "4 MiB", "1 KiB", "1000 bytes" (the largest unit that divides the figure); "30 s",
// "300 ms".
std::string size(std::size_t n);
std::string duration(std::chrono::milliseconds d);

// A failed exchange.
std::string host_not_found(std::string_view host);
inline constexpr char proxy_not_found[] = "no se encuentra el proxy";
std::string cannot_connect(std::string_view server);
std::string too_slow(std::size_t bytes_per_second, long long seconds);
std::string connect_timed_out(std::string_view server);
// With the exchange's time-out, when it has one.
std::string timed_out(std::chrono::milliseconds total);
std::string bad_certificate(std::string_view server);
std::string tls_failed(std::string_view server);
inline constexpr char cut_while_sending[] = "la conexión se cortó al enviar";
inline constexpr char reply_headers_too_large[] = "cabeceras de respuesta demasiado grandes";
inline constexpr char cut_while_receiving[] = "la conexión se cortó al recibir";
inline constexpr char closed_without_reply[] = "el servidor cerró la conexión sin responder";
inline constexpr char reply_incomplete[] = "la respuesta llegó incompleta";
inline constexpr char bad_compression[] = "respuesta comprimida dañada";
inline constexpr char header_too_large_or_no_memory[] = "cabecera demasiado grande o memoria agotada";
inline constexpr char unsupported_protocol[] = "protocolo no admitido (solo http y https)";
inline constexpr char malformed_address[] = "dirección mal formada";
inline constexpr char not_http[] = "el servidor no responde en HTTP";
inline constexpr char proxy_failed[] = "fallo del proxy";
std::string http2_failed(std::string_view server);
inline constexpr char cannot_send_again[] = "no se pudo reenviar la petición";
std::string network_failure(int curl_code);

// A request that cannot be formed.
inline constexpr char empty_address[] = "dirección vacía";
inline constexpr char bad_header_name[] = "nombre de cabecera no válido";
std::string bad_header_value(std::string_view header);
inline constexpr char body_on_get_or_head[] = "una petición GET o HEAD no lleva cuerpo";
inline constexpr char body_missing[] = "falta el cuerpo de la petición";
inline constexpr char body_length_missing[] = "falta la longitud del cuerpo de la petición";

// A redirect not followed.
std::string too_many_redirects(int most);
inline constexpr char redirect_needs_body_again[] = "la redirección pide enviar otra vez el cuerpo, que no se guarda";

// A transfer's own failures.
inline constexpr char out_of_memory_reading[] = "memoria agotada al leer la respuesta";
std::string reply_longer_than(std::size_t cap);
std::string body_unreadable(std::string_view why);
inline constexpr char body_shorter_than_length[] = "lo que se envía acabó antes de su longitud";

}  // namespace mavrel::net::texts
