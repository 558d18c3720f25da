#pragma once
// What a person reads of the platform layer, all in one place (Spanish).
#include <filesystem>
#include <string>
#include <string_view>

namespace mavrel::platform::texts {

// A file error (an errno) as the user reads it: "no queda espacio en el disco", ...
std::string file_error(int err);

// Why the key file that protects the stored session cannot be used.
inline constexpr char key_unreadable[] = "no se puede leer";
inline constexpr char key_of_another_user[] = "pertenece a otro usuario";
inline constexpr char key_open_to_others[] = "otros usuarios pueden leerla o cambiarla";
inline constexpr char key_of_wrong_size[] = "no tiene el tamaño de una clave";
inline constexpr char key_is_a_link[] = "es un enlace";
inline constexpr char key_not_a_regular_file[] = "no es un archivo normal";
inline constexpr char key_cannot_be_opened[] = "no se puede abrir";

// Standard error's notice that the session kept under the key file `key` is lost, `why` (one of
// the above), and whether a new key took its place.
std::string session_key_unusable(const std::filesystem::path& key, std::string_view why, bool replaced);

}  // namespace mavrel::platform::texts
