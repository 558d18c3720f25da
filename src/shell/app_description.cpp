#include "shell/app_description.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace mavrel::shell {
namespace {

// The bridge between the page and the shell. Everything goes through one script message channel
// ("mavrel") that answers each message: a JSON text {token, cmd, args}, answered with a JSON text
// {"ok": answer} or {"err": text}. The token, known only to this script, is how the shell tells
// the local page's own calls from messages posted by any other document.
constexpr std::string_view kBridgeScript = R"JS((function (token) {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.mavrel;
  if (!channel || window.hostBridge) return;

  function textOf(e) {
    if (typeof e === 'string') return e;
    if (e && e.message !== undefined) return String(e.message);
    return String(e);
  }

  function invoke(cmd, args) {
    var message;
    try {
      message = JSON.stringify({ token: token, cmd: String(cmd), args: args === undefined ? null : args });
    } catch (e) {
      return Promise.reject(textOf(e));
    }
    return channel.postMessage(message).then(function (reply) {
      var answer;
      try {
        answer = JSON.parse(reply);
      } catch (e) {
        throw textOf(e);
      }
      if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
      throw answer.err;
    }, function (e) {
      throw textOf(e);
    });
  }

  var listeners = Object.create(null);
  function listen(event, handler) {
    var first = !listeners[event];
    (listeners[event] = listeners[event] || []).push(handler);
    if (first) invoke('shell:event.listen', { event: event }).catch(function () {});
  }
  function emit(event, payload) {
    (listeners[event] || []).slice().forEach(function (handler) {
      try {
        handler({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  var bridge = {
    invoke: invoke,
    onDragDrop: function (handler) {
      if (typeof handler === 'function') listen('drag-drop', handler);
    }
  };
  Object.defineProperty(window, 'hostBridge', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__mavrelHostEmit', { value: emit });
}))JS";

// The native open dialog's addition to the bridge.
constexpr std::string_view kDialogScript = R"JS((function () {
  'use strict';
  var bridge = window.hostBridge;
  if (!bridge) return;
  bridge.dialog = Object.freeze({
    open: function (options) {
      return bridge.invoke('shell:dialog.open', options === undefined ? {} : options);
    }
  });
})();)JS";

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool identifiers_ok(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool glob(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi, ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++, mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1, si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

Result<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  auto core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!identifiers_ok(v.build)) return err("invalid build part in version " + std::string(text));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!identifiers_ok(v.pre)) return err("invalid pre-release part in version " + std::string(text));
    core = core.substr(0, dash);
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos ||
      !parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return err("invalid version " + std::string(text));
  return v;
}

Result<WindowPattern, std::string> WindowPattern::compile(std::string_view text) {
  if (text.empty()) return err(std::string("empty window pattern"));
  WindowPattern p;
  p.text_ = std::string(text);
  return p;
}

bool WindowPattern::matches(std::string_view label) const { return glob(text_, label); }

bool PermissionTable::allows(std::string_view command, std::string_view window_label, bool local_page) const {
  for (const auto& rule : rules)
    if (rule.command == command && rule.windows.matches(window_label) && (local_page || !rule.local_page_only))
      return true;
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
  for (const auto& img : *group)  // exact size, else the smallest larger one
    if (img.size >= size && (!pick || img.size < pick->size)) pick = &img;
  if (!pick)
    for (const auto& img : *group)
      if (!pick || img.size > pick->size) pick = &img;

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  bool ok = gdk_pixbuf_loader_write(loader, pick->png.data(), pick->png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* decoded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!decoded || gdk_pixbuf_get_colorspace(decoded) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(decoded) != 8) {
    g_object_unref(loader);
    return std::nullopt;
  }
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
  for (int y = 0; y < size; ++y)
    std::copy_n(px + static_cast<ptrdiff_t>(y) * stride, size * 4, icon.rgba.begin() + static_cast<ptrdiff_t>(y) * size * 4);
  g_object_unref(rgba);
  return icon;
}

Result<AppDescription, std::string> build_app_description(const AssetTable& assets) {
  AppDescription d;
  d.window.label = "main";
  d.window.start_page = "index.html";
  d.window.title = "Mavrel";
  d.window.width = 780;
  d.window.height = 640;
  d.window.min_width = 640;
  d.window.min_height = 520;
  d.window.centered = true;
  d.window.background = {14, 17, 23, 255};

  d.page_folder = "../ui";
  d.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};

  d.default_icon = load_window_icon(platform::icon_group(platform::kApplicationIconGroup), large_icon_size());

  auto version = SemVer::parse(MAVREL_VERSION);
  if (!version) return err(std::move(version).error());
  d.identity = {"Mavrel",
                std::move(version).value(),
                "com.calvatoro.mavrel",
                "mavrel",
                {"Calvatoro"},
                "Mavrel — sube el material de producción a " MAVREL_SERVICE_HOST};

  // Of the shell's own commands the page needs two: the open dialog, and listening to the window's
  // drag-and-drop notifications. Both only for the window "main" showing the local page.
  for (auto command : {kDialogOpenCommand, kEventListenCommand}) {
    auto pattern = WindowPattern::compile("main");
    if (!pattern) return err(std::move(pattern).error());
    d.permissions.rules.push_back({std::string(command), std::move(pattern).value(), true});
  }

  d.assets = assets;
  d.scripts = {std::string(kBridgeScript), std::string(kDialogScript)};
  return d;
}

}  // namespace mavrel::shell
