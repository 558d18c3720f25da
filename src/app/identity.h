#pragma once
// The application's identity and its one window, which it hands to the window shell
// (window_app.h): the shell knows nothing of the application but what it is told here.
#include <cstdint>
#include <string>
#include <string_view>

namespace mavrel::app::identity {

inline constexpr std::string_view product_name = "Mavrel";  // also the window's title
inline constexpr std::string_view version = MAVREL_VERSION;
// The launcher entry and the icons are installed under it (packaging/, cmake/desktop.cmake).
inline constexpr std::string_view identifier = "com.calvatoro.mavrel";
inline constexpr std::string_view package_name = "mavrel";
inline constexpr std::string_view author = "Calvatoro";

// The window's inner size at start and the least one it can be made, in the desktop's logical
// pixels; it opens centred.
inline constexpr int window_width = 780, window_height = 640;
inline constexpr int window_min_width = 640, window_min_height = 520;
// Red, green, blue and alpha shown until the page paints: the page's own background
// (ui/style.css), #0e1117.
inline constexpr std::uint8_t window_background[4] = {14, 17, 23, 255};

// One line: the product and what it does, naming the host of the service the build points at.
std::string description();

}  // namespace mavrel::app::identity
