/*
 * Builds the shell's description of the application at start-up. It parses the version, sets up
 * the one window from AppInfo, loads the default icon at the desktop's large-icon size, lets the
 * page call two shell commands in the window "main", and copies in the asset table and bridge
 * scripts. The icon loader picks an image from the group, decodes its PNG through GdkPixbuf and
 * adds alpha when it is missing. It then scales the image to the requested square size and copies
 * its rows into a tightly packed RGBA buffer.
 */
#include "shell/app_description.h"

#include "shell/bridge_scripts.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <charconv>

namespace mavrel::shell {
namespace {

bool parse_number(std::string_view s, std::uint64_t& out) {
  // Empty parts and leading zeros are refused, so "1.02.3" fails while "0.2.3" passes; from_chars
  // must use up the whole part, so trailing text such as "3-rc" fails as well.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  const auto d1 = text.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos || !parse_number(text.substr(0, d1), v.major) ||
      !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) || !parse_number(text.substr(d2 + 1), v.patch))
    return err("invalid version " + std::string(text));
  return v;
}

bool PermissionTable::allows(std::string_view command, std::string_view window_label) const {
  for (const auto& rule : rules)
    if (rule.command == command && rule.window == window_label) return true;
  return false;
}

int large_icon_size() {
  int w = 0, h = 0;
  if (!gtk_icon_size_lookup(GTK_ICON_SIZE_DND, &w, &h)) w = h = 0;
  // The icon is square; a size that the desktop does not give counts as 32.
  return w > 0 ? w : (h > 0 ? h : 32);
}

std::optional<WindowIcon> load_window_icon(std::optional<std::span<const platform::IconImage>> group, int size) {
  if (!group || group->empty() || size <= 0) return std::nullopt;
  const platform::IconImage* pick = nullptr;
  // For size 32 and images of 16, 48 and 64, this picks 48; with only 16 and 24 nothing qualifies,
  // and the loop below picks 24 to scale up.
  for (const auto& img : *group)  // exact size, else the smallest larger one
    if (img.size >= size && (!pick || img.size < pick->size)) pick = &img;
  if (!pick)
    for (const auto& img : *group)
      if (!pick || img.size > pick->size) pick = &img;

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  bool ok = gdk_pixbuf_loader_write(loader, pick->png.data(), pick->png.size(), nullptr);
  // Close runs even when write failed, so the loader is always finished before it is released; ok
  // keeps the outcome of both calls.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* decoded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!decoded || gdk_pixbuf_get_colorspace(decoded) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(decoded) != 8) {
    g_object_unref(loader);
    return std::nullopt;
  }
  // The loader owns decoded, so a reference is taken, or a new pixbuf with alpha is made, before
  // the loader is released below.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                      : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (gdk_pixbuf_get_width(rgba) != size || gdk_pixbuf_get_height(rgba) != size) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(rgba, size, size, GDK_INTERP_HYPER);
    g_object_unref(rgba);
    rgba = scaled;
    if (!rgba) return std::nullopt;
  }
  WindowIcon icon;
  icon.width = icon.height = size;
  icon.rgba.resize(static_cast<size_t>(size) * size * 4);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  // Rows are copied one at a time because the pixbuf's row stride may be larger than size * 4
  // bytes, while the icon's rows are packed back to back.
  for (int y = 0; y < size; ++y)
    std::copy_n(px + static_cast<ptrdiff_t>(y) * stride, size * 4, icon.rgba.begin() + static_cast<ptrdiff_t>(y) * size * 4);
  g_object_unref(rgba);
  return icon;
}

Result<AppDescription, std::string> build_app_description(const AppInfo& app, const AssetTable& assets) {
  AppDescription d;
  d.window.label = "main";
  d.window.start_page = "index.html";
  d.window.title = app.title;
  d.window.width = app.width;
  d.window.height = app.height;
  d.window.min_width = app.min_width;
  d.window.min_height = app.min_height;
  d.window.centered = true;
  d.window.background = app.background;

  d.default_icon = load_window_icon(platform::icon_group(platform::kApplicationIconGroup), large_icon_size());

  auto version = SemVer::parse(app.version);
  if (!version) return err(std::move(version).error());
  d.identity = {app.product_name, std::move(version).value(), app.identifier, app.package_name, app.authors,
                app.description};

  // Of the shell's own commands the page needs two: the open dialog, and listening to the window's
  // drag-and-drop notifications. Both only for the window "main".
  for (auto command : {kDialogOpenCommand, kEventListenCommand})
    d.permissions.rules.push_back({std::string(command), d.window.label});

  d.assets = assets;
  for (const auto& script : bridge_scripts()) d.scripts.emplace_back(script.text);
  return d;
}

}  // namespace mavrel::shell
