#pragma once
// What the window shell is told about this application: its identity, its one window, the page
// files, which of the shell's own commands the page may call, the window's default icon and the
// scripts that the shell puts into the page. Built once at windowed start-up; read-only after.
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

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;  // empty when absent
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

// The window as created at start-up. Settings not listed keep the toolkit's defaults: shown and
// focused when created, not maximised, not full-screen, not kept above others, follows the
// desktop's theme.
struct WindowConfig {
  std::string label;
  std::string start_page;  // a page file, relative to the local origin
  std::string title;
  int width = 0, height = 0;          // inner size
  int min_width = 0, min_height = 0;  // minimum inner size; no maximum
  bool centered = true;
  Rgba background{0, 0, 0, 255};  // shown until the page paints
  bool resizable = true;
  bool decorated = true;
  bool file_drop = true;     // files dropped on the window go to the page as notifications
  bool zoom_hotkeys = false;
  bool javascript = true;
};

// A window-label pattern: '*' stands for any run of characters, '?' for one; nothing else is special.
class WindowPattern {
 public:
  static Result<WindowPattern, std::string> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// One rule of the resolved permission table: who may call one of the shell's own commands.
struct PermissionRule {
  std::string command;
  WindowPattern windows;
  bool local_page_only = true;
};

struct PermissionTable {
  std::vector<PermissionRule> rules;
  bool allows(std::string_view command, std::string_view window_label, bool local_page) const;
};

// The window's default icon: 8-bit red, green, blue and alpha, rows from the top.
struct WindowIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppDescription {
  Identity identity;
  WindowConfig window;
  std::string page_folder;                 // where the build takes the page files from
  std::vector<std::string> bundle_icons;   // the icon files that packaging takes
  AssetTable assets;
  PermissionTable permissions;
  std::optional<WindowIcon> default_icon;
  // Put into every load of the start page before the page's own script, in this order: the
  // bridge (a function expression that the shell calls with the page's channel token), then the
  // open dialog's addition to it.
  std::vector<std::string> scripts;
};

// The names of the shell's own commands that the page can reach.
inline constexpr std::string_view kDialogOpenCommand = "shell:dialog.open";
inline constexpr std::string_view kEventListenCommand = "shell:event.listen";
// The prefix that sets the shell's own commands apart from the application's.
inline constexpr std::string_view kShellCommandPrefix = "shell:";

// Builds the description. Fails only if the constant version text or a window pattern does not parse.
Result<AppDescription, std::string> build_app_description(const AssetTable& assets);

// The desktop's large-icon size in pixels; 32 when the desktop gives none.
int large_icon_size();

// The default window icon taken from an icon group at the given size: the image of that size, or
// the nearest larger one scaled down (the largest scaled up when none is larger). None when the
// group is missing or empty or its image cannot be read.
std::optional<WindowIcon> load_window_icon(std::optional<std::span<const platform::IconImage>> group, int size);

}  // namespace mavrel::shell
