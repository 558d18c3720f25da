/*
 * Turns errno values and an unusable session key into the Spanish sentences a user reads.
 */
#include "platform/texts.h"

#include <cerrno>

namespace mavrel::platform::texts {

std::string file_error(int err) {
  switch (err) {
    case ENOSPC:
      return "no queda espacio en el disco";
    case EDQUOT:
      return "se ha superado la cuota de disco";
    case EROFS:
      return "el disco es de solo lectura";
    case EACCES:
    // Both permission errors read the same to the user.
    case EPERM:
      return "permiso denegado";
    case ENOENT:
      return "la carpeta no existe";
    case ENOTDIR:
      return "en lugar de la carpeta hay un archivo";
    case EISDIR:
      return "en lugar del archivo hay una carpeta";
    case EIO:
      return "error de lectura o escritura del disco";
    case ENOMEM:
      return "no queda memoria";
    default:
      // An errno with no case of its own keeps its number, so 5000 reads "error del sistema 5000".
      return "error del sistema " + std::to_string(err);
  }
}

std::string session_key_unusable(const std::filesystem::path& key, std::string_view why, bool replaced) {
  std::string text = "Mavrel: la clave que protege la sesión guardada (" + key.string() + ") no se puede usar: " +
                     std::string(why) + ". ";
  // The closing sentence depends on whether a new key took the old one's place: enter again once,
  // or at every start.
  text += replaced ? "Se ha puesto una clave nueva; vuelve a entrar.\n"
                   : "No se ha podido poner una nueva; tendrás que entrar cada vez que abras Mavrel.\n";
  return text;
}

}  // namespace mavrel::platform::texts
