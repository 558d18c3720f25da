// The queue list in the real window: drawn as a window over a long queue, it shows at every scroll
// position what the whole list would show; polls change rows, the status line and the footer in
// place; odd names are shown as they are.
#include "support/page_window.h"

#include <gtest/gtest.h>

using namespace mavrel;
using namespace mavrel::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using uploader::ItemStatus;

namespace {

class PageQueue : public PageWindow {
 protected:
  // Holds the next PUTs half-way, so that their items stay running.
  void hold_puts(std::size_t n) {
    PutFault hold;
    hold.kind = PutFault::Kind::Hold;
    hold.after_bytes = 100;
    store.push_faults(n, hold);
  }
};

// In the page: the rows of a list box that lie in its view, as [classes, name, sub-text, id, top
// relative to the box], and a full list of every row of the answer drawn last, laid over the real
// one: what drawing the whole list at once would show.
constexpr const char* kHelpers = R"(
  window.rowsInView = (box) => {
    const r = box.getBoundingClientRect();
    return [...box.querySelectorAll('.item')]
      .map((el) => ({ el, b: el.getBoundingClientRect() }))
      .filter((x) => x.b.bottom > r.top + 1 && x.b.top < r.bottom - 1)
      .map((x) => [x.el.className, x.el.querySelector('.name').textContent, x.el.querySelector('.sub').textContent,
                   x.el.querySelector('.rm').dataset.id, Math.round((x.b.top - r.top) * 10) / 10,
                   x.el.querySelector('.bar-fill')?.style.width ?? null]);
  };
  window.makeWholeList = () => {
    document.getElementById('whole')?.remove();
    const q = document.getElementById('queue');
    const at = q.getBoundingClientRect();
    const whole = document.createElement('div');
    whole.id = 'whole';
    whole.className = 'queue';
    Object.assign(whole.style, { position: 'fixed', left: at.left + 'px', top: at.top + 'px', width: at.width + 'px',
                                 height: at.height + 'px', visibility: 'hidden' });
    for (const item of page.drawn.items) {
      const row = page.makeRow();
      page.fillRow(row, item);
      whole.append(row.el);
    }
    document.body.append(whole);
    return page.drawn.items.length;
  };
  return null;)";

TEST_F(PageQueue, ALongQueueShowsWhatTheWholeListWouldShowAtEveryScrollPosition) {
  // 3,000 items: the first 1,400 and every seventh after them in error (taller rows), the others
  // paused; once resumed, the first two paused ones run (a bar: taller still) and stay running.
  const auto ids = restore_queue(3000, 256 * 1024, [](std::size_t i) {
    return i < 1400 || i % 7 == 3 ? ItemStatus::Error : ItemStatus::Paused;
  });
  hold_puts(2);
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("document.querySelector('#queue .item')"));
  js(kHelpers);

  // Only the rows in and near the view exist, in a list as high as all rows together.
  EXPECT_LT(js("return document.querySelectorAll('#queue .item').length;").get<int>(), 60);
  backend->resume_paused();
  ASSERT_TRUE(store.wait_until([&] { return store.held() == 2; }, 60s));
  ASSERT_TRUE(wait_js("page.drawn.items.filter((i) => i.status === 'running').length === 2"));
  EXPECT_EQ(js("return makeWholeList();"), 3000);
  EXPECT_NEAR(js("return document.getElementById('queue').scrollHeight;").get<double>(),
              js("return document.getElementById('whole').scrollHeight;").get<double>(), 1);

  // Where the running rows are, where an error row begins, and the end of the list.
  const double running_top = js("return page.slotTop(1400);").get<double>();
  const double error_top = js("return page.slotTop(2006);").get<double>();
  for (double y : {0.0, running_top - 100, running_top + 3, error_top + 5, error_top - 30, 1e9, 12345.0}) {
    js("for (const id of ['queue', 'whole']) document.getElementById(id).scrollTop = " + std::to_string(y) +
       "; return null;");
    // The scroll handler draws the rows for the new position before the next frame.
    const bool same = wait_js(
        "JSON.stringify(rowsInView(document.getElementById('queue'))) === "
        "JSON.stringify(rowsInView(document.getElementById('whole'))) && "
        "document.getElementById('queue').scrollTop === document.getElementById('whole').scrollTop");
    EXPECT_TRUE(same) << "at " << y << ":\n"
                      << js("return rowsInView(document.getElementById('queue'));") << "\n"
                      << js("return rowsInView(document.getElementById('whole'));");
    EXPECT_GT(js("return rowsInView(document.getElementById('queue')).length;").get<int>(), 3) << y;
    EXPECT_LT(js("return document.querySelectorAll('#queue .item').length;").get<int>(), 60) << y;
  }
  // The running rows, in the middle of the list, are where the whole list has them.
  js("for (const id of ['queue', 'whole']) document.getElementById(id).scrollTop = page.slotTop(1398); return null;");
  ASSERT_TRUE(wait_js("rowsInView(document.getElementById('queue')).filter((r) => r[0] === 'item running').length === 2"));
  EXPECT_EQ(js("return rowsInView(document.getElementById('queue'));"),
            js("return rowsInView(document.getElementById('whole'));"));

  // Items leave the list (the paused items are cancelled, then cleared away): the list shrinks and
  // scrolls back as the whole list would, and what shows is what the whole list shows.
  js("document.getElementById('queue').scrollTop = 1e9; return null;");
  backend->cancel_all();
  backend->clear_finished();
  ASSERT_TRUE(wait_js("page.drawn.items.length === 0"));
  EXPECT_TRUE(wait_js("document.getElementById('queue').classList.contains('hidden')"));
  EXPECT_EQ(text("#queue"), "");
  EXPECT_EQ(ids.size(), 3000u);
}

TEST_F(PageQueue, PollsChangeRowsStatusAndFooterInPlace) {
  restore_queue(6, 2000, [](std::size_t i) { return i == 5 ? ItemStatus::Error : ItemStatus::Paused; });
  hold_puts(3);
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item').length === 6"));
  EXPECT_EQ(footer(), (json{"Continuar pendientes", "Informe", "Limpiar"}));
  // Mark every element that a poll must keep.
  js(R"(window.kept = { rows: [...document.querySelectorAll('#queue .item')], report: document.querySelector('[data-act=report]'),
        clear: document.querySelector('[data-act=clear]') }; return null;)");

  click("#actions [data-act=resume]");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.running').length === 2"));
  ASSERT_TRUE(store.wait_until([&] { return store.held() == 2; }, 60s));
  ASSERT_TRUE(wait_js("document.querySelector('#status .spinner')"));
  EXPECT_EQ(footer(), (json{"Cancelar todo"}));
  // The same row elements, now running or queued; the error row keeps its retry button.
  EXPECT_EQ(js("return [...document.querySelectorAll('#queue .item')].every((r, i) => r === kept.rows[i]);"), true);
  EXPECT_EQ(js("return [...document.querySelectorAll('#queue .item')].map((r) => r.className);"),
            (json{"item running", "item running", "item queued", "item queued", "item queued", "item error"}));
  js(R"(window.kept.spinner = document.querySelector('#status .spinner');
        window.kept.cancelAll = document.querySelector('[data-act=cancel-all]'); return null;)");

  // One upload goes on and ends: its row turns done in place, the next one starts in its own row,
  // and the spinner and "Cancelar todo" stay the same elements across the polls in between.
  const std::string version = js("return page.lastRender;");
  store.release_holds(false);
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.done').length >= 1"));
  EXPECT_NE(js("return page.lastRender;"), version);
  EXPECT_EQ(js("return [...document.querySelectorAll('#queue .item')].every((r, i) => r === kept.rows[i]);"), true);
  if (js("return !!document.querySelector('#status .spinner');") == true) {
    EXPECT_EQ(js("return document.querySelector('#status .spinner') === kept.spinner;"), true);
    EXPECT_EQ(js("return document.querySelector('[data-act=cancel-all]') === kept.cancelAll;"), true);
  }

  // Everything stops: the footer turns back; the error row's retry button is the same one.
  backend->cancel_all();
  store.release_holds(true);
  ASSERT_TRUE(wait_js("!document.querySelector('#status .spinner') && !document.querySelector('[data-act=cancel-all]')"));
  EXPECT_EQ(footer(), (json{"Informe", "Limpiar"}));
  EXPECT_EQ(js("return [...document.querySelectorAll('#queue .item')].every((r, i) => r === kept.rows[i]);"), true);
  EXPECT_EQ(js("return document.querySelectorAll('#queue [data-act=retry]').length;"), 1);
}

TEST_F(PageQueue, OddNamesAreShownAsTheyAre) {
  // A name with the replacement character (what a name that was not UTF-8 becomes), and others
  // that stress the text: right-to-left, characters beyond the basic plane, markup, a very long one;
  // and one with control characters, shown written out as the report writes them.
  const std::string forged = "evil\nOK verificado\t9\tforged\xE2\x80\xAEvom.mov";
  const std::vector<std::string> names = {
      "caf\xEF\xBF\xBD_toma.mov", "\xD7\xA6\xD7\x99\xD7\x9C\xD7\x95\xD7\x9D.mov", "\xF0\x9F\x8E\xAC toma \xF0\x9D\x90\x80.mov",
      "<b>x<i> & \"y\" 'z'.mov", std::string(200, 'n') + ".mov", "ok_file.mov", forged};
  const auto shown = [&](const std::string& n) {
    return n == forged ? std::string("evil\\nOK verificado\\t9\\tforged\\u202Evom.mov") : n;
  };
  std::vector<uploader::Item> items;
  for (const auto& n : names) {
    const auto file = dir / "odd" / n;
    write_file(file, "12345");
    auto item = uploader::Item::make(file, std::chrono::system_clock::now(), 5, "Día 1/");
    item.status = ItemStatus::Paused;
    items.push_back(std::move(item));
  }
  std::string queue;
  ASSERT_TRUE(uploader::write_items_json(items, queue));
  write_file(config_dir / "pc-queue.json", queue);
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item').length === 7"));
  json shown_names = js("return [...document.querySelectorAll('#queue .name')].map((n) => [n.textContent, n.title]);");
  ASSERT_EQ(shown_names.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(shown_names[i][0], shown(names[i]));
    EXPECT_EQ(shown_names[i][1], "Día 1/" + shown(names[i]));
  }
  // Every row of the same kind is as high as the others, whatever its name holds.
  EXPECT_EQ(js("return new Set([...document.querySelectorAll('#queue .item')].map((r) => r.getBoundingClientRect().height)).size;"), 1);
  EXPECT_EQ(js("return document.querySelectorAll('#queue b, #queue i').length;"), 0);
}

}  // namespace
