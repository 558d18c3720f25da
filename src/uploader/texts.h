#pragma once
// What a person reads of the upload engine, in one place (Spanish): an item's errors, the route,
// why a path adds nothing, the report's words, the notices of a queue that cannot be saved or read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mavrel::uploader {

// An item's error: the page shows it on the item's row, the report on its line.
inline constexpr char RETRY_PENDING_TEXT[] = "Pendiente de reintento";  // restored in error
inline constexpr char MD5_MISMATCH_TEXT[] = "La verificación MD5 no coincide";
std::string http_error_text(int status, std::string_view reply);  // the reply's text as the item keeps it
std::string network_error_text(std::string_view why);
std::string read_error_text(std::string_view why);
std::string internal_error_text(std::string_view why);
// The error of an item whose remote object another local file of the queue already has.
inline constexpr std::string_view SAME_REMOTE_TEXT =
    "Otro archivo de la cola ya se sube con este nombre a esta carpeta; este no se ha enviado";

// Why a PUT failed on the way (a network error's `why`).
inline constexpr char BAD_CONTENT_TYPE_TEXT[] = "valor no válido en la cabecera Content-Type";
inline constexpr char ENDED_WITHOUT_REPLY_TEXT[] = "la transferencia acabó sin respuesta";
inline constexpr char NO_REPLY_TEXT[] = "sin respuesta";
inline constexpr char REPLIED_BEFORE_SENT_TEXT[] = "la respuesta llegó antes de enviarlo todo";

// Why an item's file could not be read for its send (a read error's `why`); other errors are the
// platform's file errors.
inline constexpr char FILE_CHANGED_TEXT[] = "el archivo cambió mientras se enviaba";
inline constexpr char FILE_GONE_TEXT[] = "el archivo ya no existe";
inline constexpr char FOLDER_GONE_TEXT[] = "su carpeta ya no existe";
inline constexpr char DISK_GONE_TEXT[] = "el disco ya no está conectado";
inline constexpr char NOT_A_REGULAR_FILE_TEXT[] = "no es un archivo regular";

// The route the transfers take, with the probe's time in milliseconds ("12").
std::string accelerated_route_text(std::string_view ms);
std::string direct_route_text(std::string_view ms);

// Why a path given to add_paths adds nothing.
inline constexpr char SKIPPED_NAME_TEXT[] = "nombre oculto o de sistema, que no se sube";
inline constexpr char BROKEN_LINK_TEXT[] = "enlace roto";
inline constexpr char MISSING_TEXT[] = "no existe";
inline constexpr char NO_PERMISSION_TEXT[] = "sin permiso";
inline constexpr char UNREADABLE_TEXT[] = "no se puede leer";
inline constexpr char PIPE_TEXT[] = "es una tubería, no un archivo";
inline constexpr char DEVICE_TEXT[] = "es un dispositivo, no un archivo";
inline constexpr char SOCKET_TEXT[] = "es un socket, no un archivo";
inline constexpr char NOT_A_NORMAL_FILE_TEXT[] = "no es un archivo normal";
inline constexpr char FOLDER_NO_PERMISSION_TEXT[] = "carpeta sin permiso";
inline constexpr char FOLDER_UNOPENABLE_TEXT[] = "carpeta que no se puede abrir";

// The report (Uploader::report_text): its title, before the time in UTC; the line that names the
// destination, before it; an item's word before its size and name, by its status (an error's text
// follows "ERROR" after a space); and the totals, the size written out ("1.5 GB").
inline constexpr std::string_view REPORT_TITLE_TEXT = "Mavrel \u2014 informe de subida ";
inline constexpr std::string_view REPORT_DESTINATION_TEXT = "Destino: ";
inline constexpr std::string_view REPORT_VERIFIED_TEXT = "OK verificado";
inline constexpr std::string_view REPORT_DONE_TEXT = "OK";
inline constexpr std::string_view REPORT_SKIPPED_TEXT = "ya existía";
inline constexpr std::string_view REPORT_ERROR_TEXT = "ERROR ";  // before the item's error
std::string report_totals_text(std::uint64_t done, std::uint64_t skipped, std::uint64_t errors, std::string_view size);

// The queue that cannot be saved: why, as the state tells it (`save_error`), after a failed save
// (the errno) or from the start (the configuration folder cannot be written, `why`); and once on
// standard error.
std::string queue_not_saved_text(int err);
std::string queue_save_failed_notice(int err, const std::filesystem::path& queue_file);
std::string queue_will_not_be_saved_text(std::string_view why);
std::string config_dir_unwritable_notice(const std::filesystem::path& config_dir, std::string_view why);

// A sign-in that could not keep the previous account's queue aside.
inline constexpr std::string_view KEEP_ASIDE_FAILED_TEXT =
    "No se ha podido guardar aparte la cola de la cuenta anterior: no se ha cambiado nada";
// An account's kept queue that cannot be read: where it was set aside (none: it could not be, and
// stays at `file`).
std::string kept_queue_unreadable_notice(std::string_view email, const std::optional<std::filesystem::path>& aside,
                                         const std::filesystem::path& file);

}  // namespace mavrel::uploader
