#pragma once
// Resources built into the executable: the window icon's image group and the version block.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace mavrel::platform {

// One image of an icon group: a square PNG of 32 bits per pixel.
struct IconImage {
  int size;                             // width and height in pixels
  std::span<const unsigned char> png;   // the encoded image
};

// The application's icon group: the identifier under which the window's default icon is looked up.
inline constexpr std::uint16_t kApplicationIconGroup = 32512;

// The images of an icon group, smallest first; none when the executable has no such group.
std::optional<std::span<const IconImage>> icon_group(std::uint16_t id);

// The version block of the executable.
struct VersionInfo {
  std::string_view company_name;
  std::string_view file_description;
  std::string_view file_version;
  std::string_view product_name;
  std::string_view product_version;
  std::uint16_t numeric_version[4];  // major, minor, patch, build: for the file and the product alike
};
const VersionInfo& version_info();

// Written by the build from icons/.
std::span<const IconImage> embedded_icon_images();

}  // namespace mavrel::platform
