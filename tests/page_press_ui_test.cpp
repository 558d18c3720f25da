// Presses with the real pointer (the X server's test extension) in the real window while uploads
// run and every poll changes the page: each short press on a row's "×" or a footer button acts on
// the element that was under the pointer when the button went down; a button that came under a
// still pointer does not take a press meant for what stood there before; and the view's own
// context menu offers only the clipboard, in text fields and on selected text. This test moves the
// display's one pointer, so it runs alone (RUN_SERIAL in tests/CMakeLists.txt).
#include "support/page_window.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace mavrel;
using namespace mavrel::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using uploader::ItemStatus;

namespace {

// In the page: a log of what the pointer did to the page's buttons and of the commands that the
// page then invoked.
constexpr const char* kPressLog = R"(
  window.presses = [];
  window.seenAt = null;
  document.addEventListener('pointermove', (e) => { seenAt = [e.clientX, e.clientY]; }, true);
  const described = (node) => {
    const el = node instanceof Element ? node.closest('[data-act]') : null;
    return el ? [el.dataset.act, el.dataset.id ?? null] : null;
  };
  for (const type of ['pointerdown', 'pointerup'])
    document.addEventListener(type, (e) => { if (e.button === 0) presses.push({ type, on: described(e.target) }); }, true);
  const invoke = hostBridge.invoke;
  const actions = ['retry', 'cancel', 'resume_paused', 'cancel_all', 'clear_finished', 'report'];
  hostBridge.invoke = (cmd, args) => {
    if (actions.includes(cmd)) presses.push({ type: 'invoke', cmd, id: args && args.id !== undefined ? args.id : null });
    return invoke(cmd, args);
  };
  return null;)";

class PagePress : public PageWindow {
 protected:
  // The centre of the first element that matches, in the view's coordinates; nothing when none.
  // A row's button outside the queue's view is scrolled into it first, as a user would, and
  // nothing is answered until it shows there.
  std::optional<std::pair<int, int>> centre(const std::string& selector) {
    auto r = js("const e = document.querySelector(" + json(selector).dump() + R"();
                 if (!e) return null;
                 const b = e.getBoundingClientRect();
                 const x = b.left + b.width / 2, y = b.top + b.height / 2;
                 const box = e.closest('.queue')?.getBoundingClientRect();
                 if (box && (y < box.top + 20 || y > box.bottom - 20)) {
                   e.closest('.item').scrollIntoView({ block: 'center' });
                   return null;
                 }
                 return [Math.round(x), Math.round(y)];)");
    if (!r.is_array()) return std::nullopt;
    return std::make_pair(r[0].get<int>(), r[1].get<int>());
  }
  // Moves the pointer to a point of the view and waits until the page has seen it there.
  void move_to(int x, int y) {
    const auto [ox, oy] = view_origin();
    move_pointer(ox + x, oy + y);
    ASSERT_TRUE(wait_js("seenAt && seenAt[0] === " + std::to_string(x) + " && seenAt[1] === " + std::to_string(y)));
  }
  // A press of the left button where the pointer is, held `held` as the page sees it (from when
  // the page has the button down) while the window goes on working. Returns once the page has seen
  // the release.
  void short_press(std::chrono::milliseconds held = 100ms) {
    const auto downs = js("return presses.filter((p) => p.type === 'pointerdown').length;").get<int>();
    const auto ups = js("return presses.filter((p) => p.type === 'pointerup').length;").get<int>();
    press_button(1, true);
    ASSERT_TRUE(wait_js("presses.filter((p) => p.type === 'pointerdown').length === " + std::to_string(downs + 1)));
    const auto until = std::chrono::steady_clock::now() + held;
    pump_until([&] { return std::chrono::steady_clock::now() >= until; });
    press_button(1, false);
    ASSERT_TRUE(wait_js("presses.filter((p) => p.type === 'pointerup').length === " + std::to_string(ups + 1)));
  }
  // The entries of the press log from `from` on.
  json log_from(std::size_t from) { return js("return presses.slice(" + std::to_string(from) + ");"); }
  std::size_t log_size() { return js("return presses.length;").get<std::size_t>(); }

  // What a press did: the element under the pointer when the button went down, and the commands
  // it invoked.
  struct Outcome {
    json down;  // [act, id] or null
    std::vector<json> invoked;
  };
  // Moves the pointer off the page's buttons and onto the element, then presses it briefly.
  Outcome press_at(const std::string& selector, std::chrono::milliseconds held = 100ms) {
    Outcome out;
    move_to(5, 5);
    auto at = centre(selector);
    EXPECT_TRUE(at) << selector;
    if (!at) return out;
    move_to(at->first, at->second);
    const auto from = log_size();
    short_press(held);
    for (const auto& entry : log_from(from)) {
      if (entry["type"] == "pointerdown") out.down = entry["on"];
      if (entry["type"] == "invoke") out.invoked.push_back(entry);
    }
    return out;
  }

  // Four items restored paused, the uploads of the first `held` held at the store, the press log in
  // the page, and the uploads started; with the press guard long enough that, however slow this
  // machine is, a press counts as "at once" after a change. The items' ids, in order.
  std::vector<std::string> start_uploads(std::size_t held) {
    const auto ids = restore_queue(4, 2 << 20, [](std::size_t) { return ItemStatus::Paused; });
    PutFault hold;
    hold.kind = PutFault::Kind::Hold;
    hold.after_bytes = 100;
    store.push_faults(held, hold);
    open(company_cookie);
    if (HasFatalFailure()) return ids;
    present();
    EXPECT_TRUE(wait_js("document.querySelectorAll('#queue .item').length === 4"));
    js(kPressLog);
    js("page.setPressGuardMs(1e9); return null;");
    backend->resume_paused();
    return ids;
  }

  ItemStatus status_of(const std::string& id) {
    for (const auto& i : backend->snapshot().items)
      if (i.id == id) return i.status;
    return ItemStatus::Done;  // gone from the queue: stands for "removed"
  }
  bool exists(const std::string& id) {
    for (const auto& i : backend->snapshot().items)
      if (i.id == id) return true;
    return false;
  }
};

TEST_F(PagePress, FiftyShortPressesWhileUploadsRunEachActOnWhatWasUnderThePointer) {
  // 60 items of 24 MB read slowly by the store (about 12 s each): two upload at a time for the
  // whole test, and every poll brings new progress, so the page changes all the while.
  restore_queue(60, 24 << 20, [](std::size_t) { return ItemStatus::Paused; });
  PutFault slow;
  slow.kind = PutFault::Kind::Slow;
  slow.delay = 2ms;
  store.push_faults(1000, slow);
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  present();
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item').length > 0"));
  js(kPressLog);
  backend->resume_paused();
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.running').length === 2"));

  // Each press: the element under the pointer when the button went down must get its action, and
  // that action only. A press that acted on nothing, or on another element, is counted.
  int presses = 0, took_effect = 0;
  std::vector<std::string> faults;
  // Presses of a tenth of a second; every fifth is held a second, so that it surely spans polls
  // that change the page.
  auto press = [&](const std::string& selector) {
    const auto out = press_at(selector, presses % 5 == 4 ? 1000ms : 100ms);
    ++presses;
    if (!out.down.is_array()) {
      faults.push_back("press " + std::to_string(presses) + " began on no button");
    } else if (out.invoked.size() != 1) {
      faults.push_back("press " + std::to_string(presses) + " on " + out.down.dump() + " invoked " +
                       json(out.invoked).dump());
    } else if (out.invoked[0]["cmd"] != (out.down[0] == "cancel-all" ? "cancel_all"
                                         : out.down[0] == "clear"    ? "clear_finished"
                                                                     : out.down[0].get<std::string>()) ||
               out.invoked[0]["id"] != out.down[1]) {
      faults.push_back("press " + std::to_string(presses) + " on " + out.down.dump() + " invoked " +
                       out.invoked[0].dump());
    } else {
      ++took_effect;
      return out.down;
    }
    return json();
  };

  // 30 presses on rows' "×": a queued row is cancelled, and a cancelled row is removed. The rows
  // chosen stand below the running ones, so the uploads' own progress never moves them.
  for (int n = 0; n < 30; ++n) {
    const bool remove = js("return !!document.querySelector('#queue .item.cancelled');") == true;
    const std::string selector = remove ? "#queue .item.cancelled .rm" : "#queue .item.running ~ .item.queued ~ .item.queued .rm";
    ASSERT_TRUE(pump_until([&] { return centre(selector).has_value(); })) << n << json(faults).dump(1);
    const json down = press(selector);
    if (down.is_null()) continue;
    const std::string id = down[1];
    // The back end did it, and the page shows it before the next press.
    if (remove) {
      EXPECT_FALSE(exists(id)) << n;
      ASSERT_TRUE(wait_js("!document.querySelector('#queue [data-id=\"" + id + "\"]')"));
    } else {
      EXPECT_EQ(status_of(id), ItemStatus::Cancelled) << n;
      ASSERT_TRUE(wait_js("document.querySelector('#queue .item.cancelled [data-id=\"" + id + "\"]')"));
    }
  }

  // 20 presses on the footer: "Cancelar todo" while uploads run, then "Limpiar", which takes its
  // place; the pointer leaves and comes back before that press, as a user's hand would. The files
  // dropped for each cycle are held at the store, so they are still uploading when it is pressed,
  // however fast they would go.
  PutFault hold;
  hold.kind = PutFault::Kind::Hold;
  hold.match = [](const StoreRequest& r) { return r.key.find("/B") != std::string::npos; };
  store.clear_faults();  // the slow ones, which would come first
  for (int cycle = 0; presses < 50 && cycle < 30; ++cycle) {
    if (!centre("#actions [data-act=cancel-all]")) {
      store.push_faults(4, hold);
      std::vector<std::string> paths;
      for (int f = 0; f < 4; ++f) {
        const auto p = dir / "more" / std::to_string(cycle) / ("B" + std::to_string(f) + ".mov");
        write_file(p, std::string(2 << 20, 'b'));
        paths.push_back(p.string());
      }
      js("window.__mavrelHostEmit('drag-drop', " + json{{"type", "drop"}, {"paths", paths}}.dump() + "); return null;");
      ASSERT_TRUE(wait_js("document.querySelector('#actions [data-act=cancel-all]')")) << cycle;
    }
    if (press("#actions [data-act=cancel-all]").is_null()) continue;
    ASSERT_TRUE(wait_js("document.querySelector('#actions [data-act=clear]') && !document.querySelector('#status .spinner')"));
    if (press("#actions [data-act=clear]").is_null()) continue;
    ASSERT_TRUE(wait_js("document.getElementById('queue').classList.contains('hidden')"));
    EXPECT_TRUE(backend->snapshot().items.empty());
  }
  EXPECT_EQ(presses, 50);
  EXPECT_EQ(took_effect, 50);
  EXPECT_TRUE(faults.empty()) << json(faults).dump(1);
}

TEST_F(PagePress, AButtonThatTookThePlaceOfAnotherUnderAStillPointerWaitsForThePointer) {
  ASSERT_NO_FATAL_FAILURE(start_uploads(2));
  ASSERT_TRUE(wait_js("document.querySelector('#actions [data-act=cancel-all]')"));

  // "Cancelar todo"; the pointer stays where it was while "Limpiar" takes that place.
  auto out = press_at("#actions [data-act=cancel-all]");
  ASSERT_EQ(out.invoked.size(), 1u);
  store.release_holds(true);
  ASSERT_TRUE(wait_js("document.querySelector('#actions [data-act=clear]') && !document.querySelector('#status .spinner')"));
  const auto at = centre("#actions [data-act=clear]");
  ASSERT_TRUE(at);
  ASSERT_EQ(js("return page.actionOf(document.elementFromPoint(page.pointer.x, page.pointer.y))?.dataset.act ?? null;"), "clear")
      << "the test needs the new button under the pointer";

  // A second press there, meant for "Cancelar todo", does nothing.
  const auto from = log_size();
  short_press();
  out = Outcome{};
  for (const auto& entry : log_from(from))
    if (entry["type"] == "invoke") out.invoked.push_back(entry);
  EXPECT_TRUE(out.invoked.empty()) << log_from(from);
  EXPECT_EQ(backend->snapshot().items.size(), 4u);

  // Once the pointer has left it and come back, the button takes presses.
  ASSERT_NO_FATAL_FAILURE(move_to(5, 5));
  out = press_at("#actions [data-act=clear]");
  ASSERT_EQ(out.invoked.size(), 1u);
  EXPECT_EQ(out.invoked[0]["cmd"], "clear_finished");
  ASSERT_TRUE(wait_js("document.getElementById('queue').classList.contains('hidden')"));

  // A row that slides up under a still pointer (the one above it removed) waits the same way.
  std::vector<std::string> paths;
  for (int f = 0; f < 3; ++f) {
    const auto p = dir / "rows" / ("R" + std::to_string(f) + ".mov");
    write_file(p, "r");
    paths.push_back(p.string());
  }
  js("window.__mavrelHostEmit('drag-drop', " + json{{"type", "drop"}, {"paths", paths}}.dump() + "); return null;");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.done').length === 3 && !document.querySelector('#status .spinner')"));
  const std::string first = js("return document.querySelector('#queue .item .rm').dataset.id;");
  out = press_at("#queue .item .rm");  // removes the first row; the second slides up under the pointer
  ASSERT_EQ(out.invoked.size(), 1u);
  EXPECT_EQ(out.invoked[0]["id"], first);
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item').length === 2"));
  const std::string second = js("return document.querySelector('#queue .item .rm').dataset.id;");
  const auto from2 = log_size();
  short_press();
  bool acted = false;
  for (const auto& entry : log_from(from2)) acted = acted || entry["type"] == "invoke";
  EXPECT_FALSE(acted) << log_from(from2);
  EXPECT_TRUE(exists(second));
}

// A press aimed at a running row's "Cancelar" never removes the item when it lands just after the
// upload ended: neither when the row's button turned "Quitar" under a still pointer a moment before
// (the press is not taken), nor when the item ended after the page last drew it (the back end
// leaves an item that is no longer running). The verified item stays in the list and the report.
TEST_F(PagePress, APressAimedAtCancelNeverRemovesAnItemThatHasJustEnded) {
  // The four uploads, two at a time, each held until released.
  std::vector<std::string> ids;
  ASSERT_NO_FATAL_FAILURE(ids = start_uploads(4));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.running').length === 2"));
  ASSERT_TRUE(pump_until([&] { return store.held() == 2; }));
  const std::string first = js("return document.querySelector('#queue .item.running .rm').dataset.id;");
  const std::string rm = "#queue .rm[data-id=\"" + first + "\"]";
  EXPECT_EQ(js("return document.querySelector(" + json(rm).dump() + ").title;"), "Cancelar");

  // The pointer rests on "Cancelar" while the upload ends and the button becomes "Quitar".
  ASSERT_NO_FATAL_FAILURE(move_to(5, 5));
  const auto at = centre(rm);
  ASSERT_TRUE(at);
  ASSERT_NO_FATAL_FAILURE(move_to(at->first, at->second));
  store.release_holds();
  ASSERT_TRUE(wait_js("document.querySelector(" + json(rm).dump() + ")?.title === 'Quitar'"));
  auto from = log_size();
  short_press();
  for (const auto& entry : log_from(from)) EXPECT_NE(entry["type"], "invoke") << entry;
  EXPECT_EQ(status_of(first), ItemStatus::Done);
  EXPECT_TRUE(exists(first));

  // The next two run; the page stops drawing, so it shows them running after they have ended.
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.running').length === 2"));
  ASSERT_TRUE(pump_until([&] { return store.held() == 2; }));
  js("page.stopPolling(); return null;");
  const std::string late = js("return document.querySelector('#queue .item.running .rm').dataset.id;");
  store.release_holds();
  ASSERT_TRUE(pump_until([&] { return status_of(late) == ItemStatus::Done && exists(late); }));
  const auto out = press_at("#queue .rm[data-id=\"" + late + "\"]");
  ASSERT_EQ(out.invoked.size(), 1u);
  EXPECT_EQ(out.invoked[0]["cmd"], "cancel");
  ASSERT_TRUE(pump_until([&] { return asked("cancel") == 1; }));
  EXPECT_TRUE(exists(late));
  EXPECT_EQ(status_of(late), ItemStatus::Done);
  // Both are in the report, verified.
  const std::string report = backend->report_text();
  std::size_t verified = 0;
  for (auto at = report.find("OK verificado"); at != std::string::npos; at = report.find("OK verificado", at + 1)) ++verified;
  EXPECT_EQ(verified, 4u) << report;
  EXPECT_EQ(ids.size(), backend->snapshot().items.size());
}

TEST_F(PagePress, TheViewsOwnMenuOffersOnlyTheClipboardInTextFieldsAndOnSelectedText) {
  ASSERT_NO_FATAL_FAILURE(open(std::nullopt));
  present();
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  js("document.getElementById('email').value = 'ana@acme.example'; return null;");
  js(kPressLog);
  const auto menus = watch_menus();
  // A right-click at a point of the view; returns once the view has decided on its menu.
  auto right_click_at = [&](int x, int y) {
    ASSERT_NO_FATAL_FAILURE(move_to(x, y));
    const int before = menus->asked;
    press_button(3, true);
    ASSERT_TRUE(pump_until([&] { return menus->asked == before + 1; }));
    pump_pending();
    press_button(3, false);
  };
  auto right_click = [&](const std::string& selector) {
    auto at = centre(selector);
    ASSERT_TRUE(at) << selector;
    right_click_at(at->first, at->second);
  };
  auto close_menu = [&] {
    close_shown_menu();
    ASSERT_TRUE(pump_until([&] { return !menu_shown(); }));
  };

  // Anywhere on the page: no menu at all (so no Reload).
  for (const char* where : {".login-card h1", ".brand", "#login-btn"}) {
    ASSERT_NO_FATAL_FAILURE(right_click(where));
    EXPECT_TRUE(menus->passed.empty()) << where;
    EXPECT_FALSE(menu_shown()) << where;
  }

  // In a text field: the clipboard's items only.
  ASSERT_NO_FATAL_FAILURE(right_click("#email"));
  ASSERT_EQ(menus->passed.size(), 1u);
  EXPECT_EQ(menus->passed.back(), (std::vector<std::string>{"cut", "copy", "paste", "delete", "select-all"}));
  EXPECT_TRUE(menu_shown());
  ASSERT_NO_FATAL_FAILURE(close_menu());

  // On the report's text once selected (by dragging over it with the real pointer): Copy.
  const json line = js(R"(const pre = document.getElementById('report-text'); pre.textContent = 'Informe de prueba';
        document.getElementById('report-modal').classList.remove('hidden');
        const range = document.createRange(); range.selectNodeContents(pre);
        const b = range.getBoundingClientRect();
        return [Math.round(b.left) + 1, Math.round(b.right) - 1, Math.round(b.top + b.height / 2)];)");
  ASSERT_NO_FATAL_FAILURE(move_to(line[0], line[2]));
  press_button(1, true);
  ASSERT_NO_FATAL_FAILURE(move_to(line[1], line[2]));
  press_button(1, false);
  ASSERT_TRUE(wait_js("getSelection().toString() === 'Informe de prueba'"));
  ASSERT_NO_FATAL_FAILURE(right_click_at((line[0].get<int>() + line[1].get<int>()) / 2, line[2]));
  ASSERT_EQ(menus->passed.size(), 2u);
  EXPECT_EQ(menus->passed.back(), (std::vector<std::string>{"copy"}));
  EXPECT_TRUE(menu_shown());
  ASSERT_NO_FATAL_FAILURE(close_menu());
}

}  // namespace
