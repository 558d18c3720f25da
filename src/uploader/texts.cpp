/*
 * Builds the engine's Spanish messages by joining fixed words with the caller's values. The
 * notices for standard error begin with the program's name and end with a line break, while the
 * item and state texts have neither.
 */
#include "uploader/texts.h"

#include "common/one_line.h"
#include "platform/texts.h"

namespace mavrel::uploader {

std::string http_error_text(int status, std::string_view reply) {
  // The reply goes in unchanged after the status: 404 and "Not Found" give "HTTP 404 Not Found".
  return "HTTP " + std::to_string(status) + " " + std::string(reply);
}

std::string network_error_text(std::string_view why) { return "Red: " + std::string(why); }

std::string read_error_text(std::string_view why) { return "Lectura: " + std::string(why); }

std::string internal_error_text(std::string_view why) { return "Error interno: " + std::string(why); }

std::string accelerated_route_text(std::string_view ms) { return "Ruta acelerada (" + std::string(ms) + " ms)"; }

std::string direct_route_text(std::string_view ms) { return "Ruta directa (" + std::string(ms) + " ms)"; }

std::string report_totals_text(std::uint64_t done, std::uint64_t skipped, std::uint64_t errors, std::string_view size) {
  // The counts come in a fixed order: (3, 1, 0, "1.5 GB") gives "3 subidos, 1 ya existían, 0
  // errores, 1.5 GB".
  return std::to_string(done) + " subidos, " + std::to_string(skipped) + " ya existían, " + std::to_string(errors) +
         " errores, " + std::string(size);
}

// The errno is put into words by the platform's file-error text.
std::string queue_not_saved_text(int err) { return "No se pudo guardar la cola: " + platform::texts::file_error(err); }

std::string queue_save_failed_notice(int err, const std::filesystem::path& queue_file) {
  return "Mavrel: No se pudo guardar la cola de subida: " + platform::texts::file_error(err) + " (" +
         queue_file.string() + "); se volverá a intentar\n";
}

std::string queue_will_not_be_saved_text(std::string_view why) { return "No se guardará la cola: " + std::string(why); }

std::string config_dir_unwritable_notice(const std::filesystem::path& config_dir, std::string_view why) {
  return "Mavrel: no se puede escribir en la carpeta de configuración " + config_dir.string() + " (" + std::string(why) +
         "): la sesión, el destino y la cola de subida no se guardarán\n";
}

std::string kept_queue_unreadable_notice(std::string_view email, const std::optional<std::filesystem::path>& aside,
                                         const std::filesystem::path& file) {
  // With a path set aside, the line tells where the queue now is; without one, it names the file
  // the queue stayed in.
  return "Mavrel: no se pudo leer la cola guardada de " + one_line(email) +
         (aside ? ": se conserva aparte en " + aside->string() : " ni apartarla (" + file.string() + ")") + "\n";
}

}  // namespace mavrel::uploader
