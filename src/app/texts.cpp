/*
 * Builds the texts a person reads as strings: English formats for rejected calls, failed jobs and
 * start-up failures, and Spanish lines for the queue lock, the stored queue and the command-line
 * run. Paths go through utf8::lossy, so a folder name that is not valid UTF-8 still gives a
 * printable message.
 */
#include "app/texts.h"

#include "common/utf8.h"

#include <string>

namespace mavrel::app::texts {

// The name is put in as given, with no quoting or escaping.
std::string unknown_command(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string missing_argument(std::string_view command, std::string_view argument) {
  // Names the command twice: command add_paths with argument paths gives "invalid args `paths` for
  // command `add_paths`: command add_paths missing required key paths".
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: command " + std::string(command) + " missing required key " + std::string(argument);
}

std::string invalid_argument(std::string_view command, std::string_view argument, std::string_view expected,
                             std::string_view found) {
  // With expected "a string" and found "a number" the text ends "expected a string, found a
  // number".
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) + "`: expected " +
         std::string(expected) + ", found " + std::string(found);
}

std::string job_failed(std::string_view job, std::string_view message) {
  return "job " + std::string(job) + " failed: " + std::string(message);
}

std::string job_cancelled(std::string_view job) { return "job " + std::string(job) + " was cancelled"; }

std::string command_failed(std::string_view command, std::string_view message) {
  return "command " + std::string(command) + " failed: " + std::string(message);
}

std::string app_description(std::string_view service_host) {
  return "Mavrel — sube el material de producción a " + std::string(service_host);
}

std::string invalid_argument_encoding(std::size_t index) {
  // The index is printed exactly as the caller counts it, with no shift.
  return "argument " + std::to_string(index) + " of the command line is not valid UTF-8";
}

std::string runtime_failed(std::string_view why) {
  return "Mavrel: the run time could not be created: " + std::string(why);
}

std::string queue_in_use(const std::filesystem::path& config_dir) {
  return "Otro proceso de Mavrel está usando la cola de subida de " + utf8::lossy(config_dir.native()) +
         ": ciérralo e inténtalo de nuevo";
}

std::string queue_lock_unavailable(const std::filesystem::path& config_dir) {
  return "No se puede bloquear la cola de subida de " + utf8::lossy(config_dir.native()) +
         ": no se puede escribir allí y no hay carpeta de ejecución (XDG_RUNTIME_DIR) donde bloquearla, así que "
         "otro proceso de Mavrel podría usarla a la vez";
}

std::string queue_unreadable(const std::filesystem::path& queue_file, const std::filesystem::path& kept_as) {
  // An empty kept_as means the unreadable file could not be moved aside, so the message names the
  // queue file itself and says it will be replaced.
  if (kept_as.empty())
    return "No se pudo leer la cola guardada en " + utf8::lossy(queue_file.native()) +
           " ni apartarla: la cola empieza vacía y ese archivo se sustituirá al guardar";
  return "No se pudo leer la cola guardada: se conserva aparte en " + utf8::lossy(kept_as.native()) +
         " y la cola empieza vacía";
}

// A bare count with no plural form: 1 gives "1 en curso".
std::string in_progress(std::uint64_t active) { return std::to_string(active) + " en curso"; }

std::string no_answer_for(std::uint64_t seconds) {
  return "sin respuesta del servidor desde hace " + std::to_string(seconds) + " s";
}

std::string login_failed(std::string_view why) { return "Login: " + std::string(why); }

std::string session_failed(std::string_view why) { return "Sesión: " + std::string(why); }

std::string left_out(std::string_view path, std::string_view why) {
  return "Se omite " + std::string(path) + ": " + std::string(why);
}

std::string queued(std::size_t added, std::string_view dest) {
  // With added 3 and dest d the line reads "3 archivos en cola → d"; the count is not checked for
  // zero or one.
  return std::to_string(added) + " archivos en cola → " + std::string(dest);
}

}  // namespace mavrel::app::texts
