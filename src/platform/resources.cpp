/*
 * Answers icon lookups only for the application's group, from the images the build embeds, and
 * builds the version block once from the build's version macros.
 */
#include "platform/resources.h"

namespace mavrel::platform {

std::optional<std::span<const IconImage>> icon_group(std::uint16_t id) {
  // Any other identifier, such as 1, finds no group.
  if (id != kApplicationIconGroup) return std::nullopt;
  return embedded_icon_images();
}

const VersionInfo& version_info() {
  static const VersionInfo info{"Calvatoro", "Mavrel", MAVREL_VERSION, "Mavrel", MAVREL_VERSION,
                                {MAVREL_VERSION_MAJOR, MAVREL_VERSION_MINOR, MAVREL_VERSION_PATCH, 0}};
  return info;
}

}  // namespace mavrel::platform
