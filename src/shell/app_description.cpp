#include "shell/app_description.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <charconv>

namespace mavrel::shell {
namespace {

// The bridge between the page and the shell. Everything goes through one script message channel
// ("mavrel") that answers each message: a JSON text {token, cmd, args}, answered with a JSON text
// {"ok": answer} or {"err": text}. The token, known only to this script, is how the shell tells
// the local page's own calls from messages posted by any other document.
//
// hostBridge.poll(cmd, args) is for calls that the page repeats without changing anything (its poll
// of the state): the message also carries {poll: {doc, held}}, this document's id and the number
// of the answer it holds for that call, and the shell answers with the whole answer numbered
// {"ok", "seq"}, with {"same": n}, or with the changes since answer n ({"changes", "base", "seq"}).
// The answers are kept frozen (what they hold within a few tasks of their arrival), and an answer
// rebuilt from changes shares what did not change with the one before. It resolves with {answer, version}: the version changes whenever the answer's
// text does. The answer was made after the call.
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
  var has = function (o, key) { return Object.prototype.hasOwnProperty.call(o, key); };

  function send(message) {
    var text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(textOf(e));
    }
    return channel.postMessage(text).then(function (reply) {
      try {
        return JSON.parse(reply);
      } catch (e) {
        throw textOf(e);
      }
    }, function (e) {
      throw textOf(e);
    });
  }

  function invoke(cmd, args) {
    return send({ token: token, cmd: String(cmd), args: args === undefined ? null : args }).then(function (answer) {
      if (has(answer, 'ok')) return answer.ok;
      throw answer.err;
    });
  }

  var doc = Array.prototype.map.call(crypto.getRandomValues(new Uint32Array(4)), function (n) {
    return n.toString(16);
  }).join('');
  var held = new Map();  // call -> { seq, value }: the last answer of each repeated call

  // An answer is frozen at once and what it holds soon after, a slice at a time between the
  // page's own tasks: a queue of 100,000 items is 200,000 objects (and freezing a list that long
  // takes a tenth of a second), which the first rows need not wait for. Only the page's own code
  // could change them meanwhile.
  var unfrozen = [];  // [object or list, its keys (null for a list), the next member, frozen yet]
  var freezing = false;
  var isObject = function (v) { return v !== null && typeof v === 'object'; };
  function freezeSoon(value, now) {
    unfrozen.push([value, Array.isArray(value) ? null : Object.keys(value), 0, now]);
    if (!freezing) {
      freezing = true;
      setTimeout(freezeSome, 0);
    }
    return value;
  }
  function freeze(value) {
    if (!isObject(value) || Object.isFrozen(value)) return value;
    Object.freeze(value);
    return freezeSoon(value, true);
  }
  function freezeSome() {
    var end = performance.now() + 8;
    for (var n = 1; unfrozen.length > 0 && (n % 512 !== 0 || performance.now() < end); n++) {
      var top = unfrozen[unfrozen.length - 1];
      if (!top[3]) {
        Object.freeze(top[0]);
        top[3] = true;
      }
      var count = top[1] === null ? top[0].length : top[1].length;
      if (top[2] >= count) {
        unfrozen.pop();
        continue;
      }
      var i = top[2]++;
      freeze(top[0][top[1] === null ? i : top[1][i]]);
    }
    if (unfrozen.length > 0) setTimeout(freezeSome, 0);
    else freezing = false;
  }
  function define(object, key, value) {
    Object.defineProperty(object, key, { value: value, enumerable: true, writable: true, configurable: true });
  }
  function rebuildList(list, runs) {
    var out = [];
    runs.forEach(function (run) {
      if (run.length === 2) {
        if (!Array.isArray(list) || run[0] + run[1] > list.length) throw new Error('no such elements');
        for (var i = run[0]; i < run[0] + run[1]; i++) out.push(list[i]);
      } else {
        run[0].forEach(function (value) { out.push(value); });
      }
    });
    return freezeSoon(out, false);
  }
  function rebuild(base, changes) {
    var out = {};
    changes.forEach(function (member) {
      var key = member[0];
      if (member.length === 1) {
        if (!has(base, key)) throw new Error('no such member');
        define(out, key, base[key]);
      } else if (member.length === 2) {
        define(out, key, freeze(member[1]));
      } else {
        define(out, key, rebuildList(base[key], member[2]));
      }
    });
    return Object.freeze(out);
  }

  // One request per repeated call is on its way at a time; the polls made meanwhile share the one
  // request that follows it, so a slow answer never piles requests up behind it.
  var calls = new Map();  // call -> { busy, waiters }

  function ask(call, cmd, sent, again) {
    var mine = held.get(call);
    var message = { token: token, cmd: cmd, args: sent, poll: { doc: doc, held: mine ? mine.seq : 0 } };
    return send(message).then(function (answer) {
      if (!has(answer, 'ok') && has(answer, 'err')) throw answer.err;
      var now = held.get(call);
      var next = null;
      if (has(answer, 'ok')) {
        next = { seq: answer.seq, value: freeze(answer.ok) };
      } else if (now && has(answer, 'same') && answer.same === now.seq) {
        next = now;
      } else if (now && has(answer, 'changes') && answer.base === now.seq) {
        try {
          next = { seq: answer.seq, value: rebuild(now.value, answer.changes) };
        } catch (e) {
          next = null;
        }
      }
      if (next === null) {
        // Replies arrive in the order the shell makes them, so this does not happen; should it,
        // the page asks once more for the whole answer.
        held.delete(call);
        if (again) throw 'refused: answer out of order';
        return ask(call, cmd, sent, true);
      }
      held.set(call, next);
      return { answer: next.value, version: String(next.seq) };
    });
  }

  function start(call, cmd, sent) {
    var state = calls.get(call);
    state.busy = true;
    var request = ask(call, cmd, sent, false);
    request.then(after, after);
    function after() {
      var waiters = state.waiters;
      state.waiters = null;
      if (!waiters) {
        state.busy = false;
        return;
      }
      start(call, cmd, sent).then(function (result) {
        waiters.forEach(function (w) { w.resolve(result); });
      }, function (e) {
        waiters.forEach(function (w) { w.reject(e); });
      });
    }
    return request;
  }

  function poll(cmd, args) {
    var sent = args === undefined ? null : args;
    var call = String(cmd) + '\n' + JSON.stringify(sent);
    var state = calls.get(call);
    if (!state) calls.set(call, state = { busy: false, waiters: null });
    if (!state.busy) return start(call, String(cmd), sent);
    return new Promise(function (resolve, reject) {
      (state.waiters = state.waiters || []).push({ resolve: resolve, reject: reject });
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
    poll: poll,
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
  // drag-and-drop notifications. Both only for the window "main".
  for (auto command : {kDialogOpenCommand, kEventListenCommand})
    d.permissions.rules.push_back({std::string(command), d.window.label});

  d.assets = assets;
  d.scripts = {std::string(kBridgeScript), std::string(kDialogScript)};
  return d;
}

}  // namespace mavrel::shell
