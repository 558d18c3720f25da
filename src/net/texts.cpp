/*
 * Builds the Spanish failure texts that take a figure or a name, each by joining a fixed phrase
 * with the value; size and duration render the figures used inside other texts.
 */
#include "net/texts.h"

namespace mavrel::net::texts {

// Picks the largest unit that divides n exactly: 3145728 gives "3 MiB", 1536 gives "1536 bytes"
// because 1536 % 1024 is 512, and 0 gives "0 bytes".
std::string size(std::size_t n) {
  if (n >= (std::size_t{1} << 20) && n % (std::size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

std::string duration(std::chrono::milliseconds d) {
  // A whole number of seconds prints in s, anything else in ms: 1500 gives "1500 ms", 0 gives "0
  // s".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string host_not_found(std::string_view host) { return "no se encuentra el servidor " + std::string(host); }

std::string cannot_connect(std::string_view server) { return "no se puede conectar con " + std::string(server); }

std::string too_slow(std::size_t bytes_per_second, long long seconds) {
  // The rate goes through size, so 1024 gives "1 KiB/s".
  return "transferencia demasiado lenta: menos de " + size(bytes_per_second) + "/s durante " + std::to_string(seconds) +
         " s";
}

std::string connect_timed_out(std::string_view server) {
  return "tiempo de conexión agotado con " + std::string(server);
}

std::string timed_out(std::chrono::milliseconds total) {
  // A zero or negative total means no time-out was set, so no figure is shown.
  return total.count() > 0 ? "tiempo de espera agotado (" + duration(total) + ")" : "tiempo de espera agotado";
}

std::string bad_certificate(std::string_view server) { return "certificado no válido en " + std::string(server); }

std::string tls_failed(std::string_view server) { return "fallo de TLS con " + std::string(server); }

std::string http2_failed(std::string_view server) { return "fallo de HTTP/2 con " + std::string(server); }

std::string network_failure(int curl_code) { return "fallo de red (libcurl " + std::to_string(curl_code) + ")"; }

std::string bad_header_value(std::string_view header) {
  return "valor no válido en la cabecera " + std::string(header);
}

std::string too_many_redirects(int most) { return "más de " + std::to_string(most) + " redirecciones"; }

std::string reply_longer_than(std::size_t cap) { return "respuesta de más de " + size(cap); }

std::string body_unreadable(std::string_view why) {
  return "no se pudo leer lo que se envía: " + std::string(why);
}

}  // namespace mavrel::net::texts
