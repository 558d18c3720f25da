#pragma once
// What the window shell is told about the application it shows: its identity, its one window, the
// page files, which of the shell's own commands the page may call, the window's default icon and
// the scripts that the shell puts into the page. Built once at windowed start-up from what the
// application gives of itself (AppInfo); read-only after.
#include "common/result.h"
#include "platform/resources.h"
#include "shell/asset_table.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::shell {

// A version as major.minor.patch, the form the build gives it.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  static Result<SemVer, std::string> parse(std::string_view text);
};

struct Identity {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::string package_name;
  std::vector<std::string> authors;
  std::string description;
};

struct Rgba {
  std::uint8_t r, g, b, a;
};

// What an application tells the shell of itself; the shell knows nothing of it otherwise.
struct AppInfo {
  std::string product_name;
  std::string version;  // major.minor.patch
  std::string identifier;
  std::string package_name;
  std::vector<std::string> authors;
  std::string description;  // one line; nothing in the window shows it
  // Its one window: the title, the inner size at start and the least one, and the colour shown
  // until the page paints.
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  Rgba background{0, 0, 0, 255};
};

// The window as created at start-up. Settings not listed keep the toolkit's defaults: shown and
// focused when created, resizable, decorated, not maximised, not full-screen, not kept above
// others, follows the desktop's theme, script on, no zoom keys.
struct WindowConfig {
  std::string label;
  std::string start_page;  // a page file, relative to the local origin
  std::string title;
  int width = 0, height = 0;          // inner size
  int min_width = 0, min_height = 0;  // minimum inner size; no maximum
  bool centered = true;
  Rgba background{0, 0, 0, 255};  // shown until the page paints
  bool file_drop = true;          // files dropped on the window go to the page as notifications
};

// One rule of the resolved permission table: one of the shell's own commands that the page served
// locally in the window of that label may call.
struct PermissionRule {
  std::string command;
  std::string window;
};

struct PermissionTable {
  std::vector<PermissionRule> rules;
  // Calls come only from the page served locally (the shell refuses every other caller first).
  bool allows(std::string_view command, std::string_view window_label) const;
};

// The window's default icon: 8-bit red, green, blue and alpha, rows from the top.
struct WindowIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppDescription {
  Identity identity;
  WindowConfig window;
  AssetTable assets;
  PermissionTable permissions;
  std::optional<WindowIcon> default_icon;
  // Put into every load of the start page before the page's own script, in this order: the
  // bridge (ui/bridge.js, a function expression that the shell calls with the page's channel
  // token), then the open dialog's addition to it (ui/bridge-dialog.js).
  std::vector<std::string> scripts;
};

// The names of the shell's own commands that the page can reach.
inline constexpr std::string_view kDialogOpenCommand = "shell:dialog.open";
inline constexpr std::string_view kEventListenCommand = "shell:event.listen";
// The prefix that sets the shell's own commands apart from the application's.
inline constexpr std::string_view kShellCommandPrefix = "shell:";

// Builds the description of the application `app` over the page files. Fails only if the
// application's version does not read as a version.
Result<AppDescription, std::string> build_app_description(const AppInfo& app, const AssetTable& assets);

// The desktop's large-icon size in pixels; 32 when the desktop gives none.
int large_icon_size();

// The default window icon taken from an icon group at the given size: the image of that size, or
// the nearest larger one scaled down (the largest scaled up when none is larger). None when the
// group is missing or empty or its image cannot be read.
std::optional<WindowIcon> load_window_icon(std::optional<std::span<const platform::IconImage>> group, int size);

}  // namespace mavrel::shell
