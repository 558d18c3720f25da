/*
 * Builds the one-line description from the host the build defines.
 */
#include "app/identity.h"

#include "app/texts.h"

namespace mavrel::app::identity {

std::string description() { return texts::app_description(MAVREL_SERVICE_HOST); }

}  // namespace mavrel::app::identity
