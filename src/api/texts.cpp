/*
 * Builds the worded messages that take a value; for example, server(503, "busy") gives "Servidor:
 * 503 busy".
 */
#include "api/texts.h"

namespace mavrel::api::texts {

std::string server(int status, std::string_view message) {
  return "Servidor: " + std::to_string(status) + ' ' + std::string(message);
}

std::string no_connection(std::string_view cause) { return "Sin conexión con el servidor (" + std::string(cause) + ')'; }

std::string redirects_to(std::string_view origin) { return "redirige a " + std::string(origin); }

}  // namespace mavrel::api::texts
